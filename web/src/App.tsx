import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  api,
  connectionApi,
  isConnectionLost,
  settingsApi,
  toCommandError,
  type CommandError,
  type ConnectMode,
  type ConnectionSnapshot,
  type NodeDelay,
  type Profile,
  type ProfileDetail as Detail,
  type TrafficScope,
} from "./api";
import { listen, onLinkState, onReconnect, type LinkState, type Unlisten } from "./api/bridge";
import { EditProfileDialog } from "./components/EditProfileDialog";
import { ErrorNote } from "./components/ErrorNote";
import { HelperPermissionDialog } from "./components/HelperPermissionDialog";
import { ImportDialog } from "./components/ImportDialog";
import { ProfileDetail, type DetailActions } from "./components/ProfileDetail";
import { ProfileList } from "./components/ProfileList";
import { Settings } from "./components/Settings";

export const POLL_MS = 5000;
export const RECOVERY_MS = 60_000;
/** While the socket to the client is down and the page tries to make it again. */
export const LINK_DOWN_TEXT = "与客户端的连接已断开，正在重新连接…";
/** When the client this page belonged to is gone: a new one serves a page of its own. */
export const LINK_GONE_TEXT = "与客户端的连接已断开，请从托盘图标重新打开窗口";

type View = "config" | "settings";
type Retry = () => void | Promise<unknown>;

const newestFirst = (list: Profile[]) => [...list].sort((a, b) => b.created_at - a.created_at);
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object";

export function App() {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [activeId, setActiveIdState] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [connection, setConnectionState] = useState<ConnectionSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [loadError, setLoadError] = useState<CommandError | null>(null);
  const [importing, setImporting] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [view, setView] = useState<View>("config");
  const [helperGuideOpen, setHelperGuideOpen] = useState(false);
  const [helperGuideAuto, setHelperGuideAuto] = useState(false);
  const [guideRound, setGuideRound] = useState(0);
  const [focusReturn, setFocusReturn] = useState(0);
  /**
   * Set while what the page shows may no longer hold: from the loss of the socket until,
   * with the socket back, the core has told the state again.
   */
  const [away, setAway] = useState<"down" | "gone" | null>(null);

  // Markers read by timers and event handlers; never rendered.
  const connectionRef = useRef<ConnectionSnapshot | null>(null);
  const linkRef = useRef<LinkState>("up");
  const activeIdRef = useRef<string | null>(null);
  const detailRef = useRef<Detail | null>(null);
  const recoveryUntil = useRef(0);
  const pollInFlight = useRef(false);
  const localActionAt = useRef(0);
  /** "connection-changed" events received so far: a status read that overlapped one is older. */
  const connectionEvents = useRef(0);
  const refetch = useRef<{ running: boolean; pending: string | null }>({ running: false, pending: null });
  const reloadSeq = useRef(0);
  /** The profile a reload in flight was asked to show, until the latest reload has ended. */
  const preferredInFlight = useRef<string | null>(null);
  const helperPrecheckDone = useRef(false);
  const importOpener = useRef<HTMLElement | null>(null);
  const importButtonRef = useRef<HTMLButtonElement>(null);
  const retryRef = useRef<Retry | null>(null);
  const autoTested = useRef(new Set<string>());

  useLayoutEffect(() => {
    detailRef.current = detail;
  });

  const shell = useMemo(() => {
    const applySnapshot = (snapshot: ConnectionSnapshot) => {
      connectionRef.current = snapshot;
      setConnectionState(snapshot);
      // The core told the state over a working socket: what the page shows holds again.
      if (linkRef.current === "up") setAway(null);
    };
    const linkChanged = (state: LinkState) => {
      linkRef.current = state;
      // Back: still not live until the state has been read again.
      if (state === "up") setAway((a) => (a === null ? null : "down"));
      else setAway(state);
    };
    const setActive = (id: string | null) => {
      activeIdRef.current = id;
      setActiveIdState(id);
    };
    const stamp = () => {
      localActionAt.current = Date.now();
    };

    /**
     * Reads list and active id, then the detail of the preferred, active or newest profile.
     * With `keepShown` (a reload the core asked for), the profile a reload in flight was
     * asked to show, else the one shown, stays shown while it is still listed: the core's
     * "profiles-changed" of an import would otherwise race the import's own reload and could
     * take the page away from the profile just imported.
     */
    const reload = async (preferred?: string | null, keepShown = false) => {
      const seq = ++reloadSeq.current;
      const latest = () => seq === reloadSeq.current;
      if (preferred) preferredInFlight.current = preferred;
      try {
        const [list, active] = await Promise.all([api.list(), api.active()]);
        if (!latest()) return;
        const sorted = newestFirst(list ?? []);
        const listed = (id: string | null) => (id !== null && sorted.some((p) => p.id === id) ? id : null);
        const kept = keepShown ? (listed(preferredInFlight.current) ?? listed(activeIdRef.current)) : null;
        const target = preferred ?? kept ?? active ?? sorted[0]?.id ?? null;
        // The list and the detail are shown together: a row saying "synced" beside a detail
        // still showing the old sync error would contradict itself until the detail arrived.
        let next: Detail | null;
        try {
          next = target ? await api.detail(target) : null;
        } finally {
          if (latest()) {
            setProfiles(sorted);
            setActive(target);
          }
        }
        if (!latest()) return;
        setDetail(next);
        setLoadError(null);
      } catch (e) {
        if (latest()) setLoadError(toCommandError(e));
      } finally {
        if (latest()) preferredInFlight.current = null;
        setLoading(false);
      }
    };

    /** At most one detail fetch in flight; a burst of requests collapses into one more fetch. */
    const requestDetailRefetch = (id: string) => {
      const r = refetch.current;
      r.pending = id;
      if (r.running) return;
      r.running = true;
      void (async () => {
        while (r.pending !== null) {
          const next = r.pending;
          r.pending = null;
          try {
            const fresh = await api.detail(next);
            if (detailRef.current?.profile.id === next) setDetail(fresh);
          } catch {
            // The old detail stays; nothing is shown.
          }
        }
        r.running = false;
      })();
    };

    /**
     * Applies a status read unless something newer came meanwhile: a local action started
     * after it was sent (the action's own result is newer), or a "connection-changed" event
     * arrived while it was out (the core may have read its state before that event). An
     * answered read also means the socket is back and the page knows the state again, so an
     * error that only said the socket was lost no longer holds.
     */
    const statusRead = () => {
      const sentAt = Date.now();
      const events = connectionEvents.current;
      return (snapshot: ConnectionSnapshot) => {
        if (sentAt > localActionAt.current && events === connectionEvents.current) applySnapshot(snapshot);
        setError((e) => (isConnectionLost(e) ? null : e));
      };
    };

    /**
     * One status read outside the poll (at start and after a reconnect). A failure keeps the
     * snapshot and asks again for a while, since it does not mean "not connected"; only the
     * start-up read shows it.
     */
    const readStatus = (showFailure: boolean) => {
      const apply = statusRead();
      connectionApi.status().then(
        (snapshot) => apply(snapshot),
        (e) => {
          recoveryUntil.current = Date.now() + RECOVERY_MS;
          if (showFailure) setError(toCommandError(e));
        },
      );
    };

    const pollTick = () => {
      const phase = connectionRef.current?.state ?? "idle";
      if (phase === "idle" && Date.now() >= recoveryUntil.current) return;
      if (pollInFlight.current) return;
      pollInFlight.current = true;
      const apply = statusRead();
      connectionApi
        .status()
        .then(
          (snapshot) => apply(snapshot),
          () => {
            recoveryUntil.current = Date.now() + RECOVERY_MS;
          },
        )
        .finally(() => {
          pollInFlight.current = false;
        });
    };

    // Helper permission guide.
    const needsPermission = async (failure: { code?: unknown }) => {
      if (failure.code === "TUN_DENIED") return true;
      if (failure.code !== "HELPER_MISSING") return false;
      try {
        return (await settingsApi.get()).helper_status === "requires_approval";
      } catch {
        return false;
      }
    };
    const openGuide = (retry: Retry | null) => {
      retryRef.current = retry;
      setHelperGuideAuto(retry !== null);
      setGuideRound((n) => n + 1);
      setHelperGuideOpen(true);
    };
    const awaitingApproval = async (retry: Retry | null) => {
      try {
        if ((await settingsApi.get()).helper_status !== "requires_approval") return false;
      } catch {
        return false;
      }
      openGuide(retry);
      return true;
    };
    const approved = async () => {
      try {
        return (await settingsApi.get()).helper_status === "enabled";
      } catch {
        return false;
      }
    };
    const guideReady = () => {
      const retry = retryRef.current;
      retryRef.current = null;
      setHelperGuideOpen(false);
      if (retry) void retry();
    };
    const guideClose = () => {
      retryRef.current = null;
      setHelperGuideOpen(false);
    };

    // Profile and connection actions. A resumed action (run by the guide once the helper is
    // allowed) never arms another automatic resume, so an "enabled" helper that keeps failing
    // cannot start a retry loop.
    const connect = async (resumed = false): Promise<void> => {
      const id = activeIdRef.current;
      if (!id) return;
      const retry = resumed ? null : () => connect(true);
      stamp();
      setBusy(true);
      setError(null);
      try {
        const snapshot = await connectionApi.connect(id);
        applySnapshot(snapshot);
        if (snapshot.state === "failed" && (await needsPermission(snapshot))) openGuide(retry);
      } catch (e) {
        const failure = toCommandError(e);
        if (await needsPermission(failure)) openGuide(retry);
        else setError(failure);
      } finally {
        setBusy(false);
      }
    };

    const disconnect = async () => {
      if (!activeIdRef.current) return;
      stamp();
      setBusy(true);
      try {
        applySnapshot(await connectionApi.disconnect());
      } catch (e) {
        setError(toCommandError(e));
      } finally {
        setBusy(false);
      }
    };

    const switchNode = async (tag: string) => {
      const id = activeIdRef.current;
      if (!id) return;
      stamp();
      try {
        applySnapshot(await connectionApi.switchNode(tag, id));
      } catch (e) {
        setError(toCommandError(e));
      }
    };

    const setScope = async (scope: TrafficScope) => {
      const id = activeIdRef.current;
      if (!id) return;
      stamp();
      setBusy(true);
      setError(null);
      try {
        applySnapshot(await api.setTrafficScope(id, scope));
        await reload(id);
      } catch (e) {
        setError(toCommandError(e));
      } finally {
        setBusy(false);
      }
    };

    const setMode = async (mode: ConnectMode, resumed = false): Promise<boolean> => {
      const id = activeIdRef.current;
      if (!id) return false;
      if (mode === "tun" && (await awaitingApproval(resumed ? null : () => setMode(mode, true)))) return false;
      stamp();
      setBusy(true);
      setError(null);
      const wasConnected = connectionRef.current?.state === "connected";
      try {
        const snapshot = await api.setConnectMode(id, mode);
        applySnapshot(snapshot);
        await reload(id);
        // Only a reconnect that failed belongs to this change; the core has rolled the mode back.
        if (snapshot.state === "failed" && wasConnected) {
          if (await needsPermission(snapshot)) {
            openGuide(
              resumed
                ? null
                : async () => {
                    if (await setMode(mode, true)) await connect(true);
                  },
            );
          }
          return false;
        }
        return true;
      } catch (e) {
        setError(toCommandError(e));
        return false;
      } finally {
        setBusy(false);
      }
    };

    const testNodes = async (silent: boolean): Promise<NodeDelay[]> => {
      const id = activeIdRef.current;
      if (!id) return [];
      try {
        return await api.testNodes(id);
      } catch (e) {
        if (!silent) setError(toCommandError(e));
        throw e;
      }
    };

    const select = async (id: string) => {
      setView("config");
      setActive(id);
      setError(null);
      try {
        await api.select(id);
        const next = await api.detail(id);
        if (activeIdRef.current === id) setDetail(next);
      } catch (e) {
        setError(toCommandError(e));
      }
    };

    const refresh = async (id: string) => {
      setBusy(true);
      setError(null);
      try {
        await api.refresh(id);
        await reload(id);
      } catch (e) {
        setError(toCommandError(e));
      } finally {
        setBusy(false);
      }
    };

    /** True when the core took the name; a refusal is shown as the page error. */
    const rename = async (id: string, name: string): Promise<boolean> => {
      setBusy(true);
      try {
        await api.rename(id, name);
      } catch (e) {
        setError(toCommandError(e));
        setBusy(false);
        return false;
      }
      // Saved: an older failure, such as a refused name, no longer holds.
      setError(null);
      try {
        if (id === activeIdRef.current) await reload(id);
        else setProfiles(newestFirst(await api.list()));
      } catch (e) {
        setError(toCommandError(e));
      } finally {
        setBusy(false);
      }
      return true;
    };

    const remove = async (id: string) => {
      setBusy(true);
      // Decided before the call: the core's "profiles-changed" may reload the list meanwhile.
      const wasShown = activeIdRef.current === id;
      try {
        await api.remove(id);
        if (wasShown) setDetail(null);
        await reload(wasShown ? undefined : activeIdRef.current);
      } catch (e) {
        setError(toCommandError(e));
      } finally {
        setBusy(false);
      }
    };

    return {
      applySnapshot,
      linkChanged,
      reload,
      requestDetailRefetch,
      readStatus,
      pollTick,
      awaitingApproval,
      approved,
      guideReady,
      guideClose,
      connect,
      disconnect,
      switchNode,
      setScope,
      setMode,
      testNodes,
      select,
      refresh,
      rename,
      remove,
    };
  }, []);

  // Start: list, status, listeners and the reconciling timer, none waiting for another.
  useEffect(() => {
    recoveryUntil.current = Date.now() + RECOVERY_MS;
    void shell.reload();
    shell.readStatus(true);

    let disposed = false;
    const unlistens: Unlisten[] = [];
    const on = (event: string, handler: (payload: unknown) => void) => {
      listen(event, handler).then(
        (unlisten) => (disposed ? unlisten() : unlistens.push(unlisten)),
        () => {},
      );
    };
    on("connection-changed", (payload) => {
      if (!isObject(payload) || typeof payload.state !== "string") return;
      const snapshot = payload as unknown as ConnectionSnapshot;
      connectionEvents.current += 1;
      shell.applySnapshot(snapshot);
      if (snapshot.state === "connecting" || snapshot.state === "connected") setError(null);
    });
    on("profiles-changed", () => void shell.reload(undefined, true));
    on("action-error", (payload) => setError(toCommandError(payload)));
    on("sync-changed", (payload) => {
      if (!isObject(payload) || typeof payload.id !== "string") return;
      const profile = payload as unknown as Profile;
      setProfiles((list) => list.map((p) => (p.id === profile.id ? profile : p)));
      if (detailRef.current?.profile.id === profile.id) {
        setDetail((d) => (d && d.profile.id === profile.id ? { ...d, profile } : d));
        shell.requestDetailRefetch(profile.id);
      }
    });

    // The events sent while the socket was away are lost: read again what the start read,
    // keeping the profile shown.
    const offReconnect = onReconnect(() => {
      void shell.reload(undefined, true);
      shell.readStatus(false);
    });
    const offLink = onLinkState(shell.linkChanged);

    const timer = setInterval(shell.pollTick, POLL_MS);
    return () => {
      disposed = true;
      clearInterval(timer);
      offReconnect();
      offLink();
      for (const unlisten of unlistens.splice(0)) unlisten();
    };
  }, [shell]);

  // Once per page session: a TUN profile whose helper waits for approval is pointed out.
  useEffect(() => {
    if (helperPrecheckDone.current || !detail?.profile.connect_mode) return;
    helperPrecheckDone.current = true;
    if (detail.profile.connect_mode === "tun") void shell.awaitingApproval(null);
  }, [detail, shell]);

  // Focus goes back to the import dialog's opener, or to the rail's import button.
  useEffect(() => {
    if (focusReturn === 0) return;
    const opener = importOpener.current;
    if (opener && opener.isConnected) opener.focus();
    else importButtonRef.current?.focus();
  }, [focusReturn]);

  const claimAutoTest = useCallback((id: string) => {
    if (autoTested.current.has(id)) return false;
    autoTested.current.add(id);
    return true;
  }, []);

  const detailActions: DetailActions = useMemo(
    () => ({
      connect: () => void shell.connect(),
      disconnect: () => void shell.disconnect(),
      switchNode: (tag) => void shell.switchNode(tag),
      setScope: (scope) => void shell.setScope(scope),
      setMode: (mode) => shell.setMode(mode),
      testNodes: (silent) => shell.testNodes(silent),
    }),
    [shell],
  );

  const openImport = (opener: HTMLElement) => {
    importOpener.current = opener;
    setImporting(true);
  };

  const editingProfile = editingId ? profiles.find((p) => p.id === editingId) : undefined;

  // The line says more than an error that only said the socket was lost.
  const note = (
    <>
      {away ? (
        <p className={`link-note link-note--${away}`} role={away === "gone" ? "alert" : "status"}>
          {away === "gone" ? LINK_GONE_TEXT : LINK_DOWN_TEXT}
        </p>
      ) : null}
      <ErrorNote error={away && isConnectionLost(error) ? null : error} />
    </>
  );

  let main;
  if (view === "settings") {
    main = (
      <div className="column column--settings">
        {note}
        <Settings connection={connection} live={away === null} onBack={() => setView("config")} />
      </div>
    );
  } else {
    let body = null;
    if (loading) body = null;
    else if (loadError)
      body = (
        <div className="empty">
          <h2 className="empty__title">读不到配置列表</h2>
          <p className="empty__text">{loadError.message}</p>
          <button type="button" className="button" onClick={() => void shell.reload()}>
            重新读取
          </button>
        </div>
      );
    else if (!detail)
      body = (
        <div className="empty">
          <h2 className="empty__title">还没有配置</h2>
          <p className="empty__text">
            粘贴主客户端给出的订阅链接
            <br />
            或者导入一份本地的 sing-box 配置文件。
          </p>
          <button type="button" className="button button--primary" onClick={(e) => openImport(e.currentTarget)}>
            导入订阅
          </button>
        </div>
      );
    else
      body = (
        <ProfileDetail
          key={detail.profile.id}
          detail={detail}
          busy={busy}
          connection={connection}
          live={away === null}
          helperGuideOpen={helperGuideOpen}
          claimAutoTest={claimAutoTest}
          actions={detailActions}
        />
      );
    main = (
      <div className="column column--profile">
        {note}
        {body}
      </div>
    );
  }

  return (
    <div className="app">
      <ProfileList
        profiles={profiles}
        activeId={activeId}
        busy={busy}
        settingsOpen={view === "settings"}
        importButtonRef={importButtonRef}
        onSelect={(id) => void shell.select(id)}
        onRefresh={shell.refresh}
        onRename={shell.rename}
        onRemove={(id) => void shell.remove(id)}
        onEdit={setEditingId}
        onImport={openImport}
        onOpenSettings={() => setView("settings")}
      />
      <main className="main">{main}</main>
      {importing ? (
        <ImportDialog
          onClose={() => {
            setImporting(false);
            setFocusReturn((n) => n + 1);
          }}
          onImported={(profile) => {
            setImporting(false);
            setError(null);
            void shell.reload(profile.id).then(() => setFocusReturn((n) => n + 1));
          }}
        />
      ) : null}
      {editingProfile ? (
        <EditProfileDialog
          key={editingProfile.id}
          profile={editingProfile}
          onClose={() => setEditingId(null)}
          onSaved={(profile) => {
            setEditingId(null);
            void shell.reload(profile.id);
          }}
        />
      ) : null}
      <HelperPermissionDialog
        key={guideRound}
        open={helperGuideOpen}
        automatic={helperGuideAuto}
        approved={shell.approved}
        onReady={shell.guideReady}
        onClose={shell.guideClose}
        openSystemSettings={settingsApi.openLoginItems}
      />
    </div>
  );
}
