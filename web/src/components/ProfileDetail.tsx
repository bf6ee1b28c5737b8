import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type {
  ConnectMode,
  ConnectionSnapshot,
  NodeDelay,
  ProfileDetail as Detail,
  TrafficScope,
} from "../api/types";
import { duration } from "./format";
import { GaugeIcon } from "./icons";

export const MODE_LABELS: Record<ConnectMode, string> = { tun: "Tun 模式", system_proxy: "Proxy 模式" };
export const SCOPE_LABELS: Record<TrafficScope, string> = { smart: "智能", global: "全局" };
export const MODE_NOTICE_MS = 1500;
/** Beside the state while the page cannot reach the client. */
export const STALE_TEXT = "最后已知状态";

const STATUS_WORDS: Record<string, string> = {
  connected: "已连接",
  connecting: "连接中…",
  disconnecting: "断开中…",
  failed: "连接失败",
};

export interface DetailActions {
  connect: () => void;
  disconnect: () => void;
  switchNode: (tag: string) => void;
  setScope: (scope: TrafficScope) => void;
  setMode: (mode: ConnectMode) => Promise<boolean>;
  testNodes: (silent: boolean) => Promise<NodeDelay[]>;
}

interface Props {
  detail: Detail;
  busy: boolean;
  connection: ConnectionSnapshot | null;
  /**
   * False while the page cannot reach the client: the snapshot is only the last one known,
   * so nothing runs on as if it were live and nothing is offered that can only fail.
   */
  live: boolean;
  helperGuideOpen: boolean;
  /** Marks the profile's silent test as done for this page session; false when it already ran. */
  claimAutoTest: (id: string) => boolean;
  actions: DetailActions;
}

/** The node the view highlights: the user's choice, else the remembered one, else the running one. */
export function currentNode(detail: Detail, snapshot: ConnectionSnapshot | null): string | null {
  const id = detail.profile.id;
  const configId = snapshot && "config_id" in snapshot ? snapshot.config_id : undefined;
  if (snapshot && (configId === undefined || configId === null || configId === id) && snapshot.selected_node) {
    return snapshot.selected_node;
  }
  if (detail.selected_node) return detail.selected_node;
  if (snapshot?.state === "connected" && snapshot.config_id === id && snapshot.node) return snapshot.node;
  return null;
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const update = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}

/** Seconds connected: the reported uptime plus whole seconds since the state or uptime last changed. */
function useConnectedSeconds(connected: boolean, uptime: number | null | undefined): number {
  const base = uptime ?? 0;
  const [start, setStart] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = Date.now();
    setStart(t);
    setNow(t);
    if (!connected) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [connected, base]);
  return base + Math.max(0, Math.floor((now - start) / 1000));
}

type MenuKind = "mode" | "scope";

export function ProfileDetail({ detail, busy, connection, live, helperGuideOpen, claimAutoTest, actions }: Props) {
  const profile = detail.profile;
  const state = connection?.state ?? "idle";
  const connected = state === "connected";
  const transitioning = state === "connecting" || state === "disconnecting";

  const [delays, setDelays] = useState<Map<string, NodeDelay>>(() => new Map());
  const [testing, setTesting] = useState(false);
  const testingRef = useRef(false);
  const [menu, setMenu] = useState<MenuKind | null>(null);
  const [confirmMode, setConfirmMode] = useState<ConnectMode | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const visible = usePageVisible();
  const seconds = useConnectedSeconds(connected && live, connection?.uptime_seconds);

  const quickRef = useRef<HTMLDivElement>(null);
  const modeChip = useRef<HTMLButtonElement>(null);
  const scopeChip = useRef<HTMLButtonElement>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(noticeTimer.current);
    };
  }, []);

  const cancelConfirm = useCallback(() => setConfirmMode(null), []);
  // Whatever is open for a choice would only fail now.
  useEffect(() => {
    if (live) return;
    setMenu(null);
    setConfirmMode(null);
  }, [live]);
  /** Actions that need the client: none while it cannot be reached. */
  const held = busy || !live;
  const controlsDisabled = held || transitioning || confirmMode !== null;
  const node = currentNode(detail, connection);

  const runTest = useCallback(
    async (silent: boolean) => {
      if (testingRef.current) return;
      testingRef.current = true;
      setTesting(true);
      try {
        const results = await actions.testNodes(silent);
        if (mounted.current) setDelays(new Map(results.map((r) => [r.tag, r])));
      } catch {
        // A failed test keeps the previous readings.
      } finally {
        testingRef.current = false;
        if (mounted.current) setTesting(false);
      }
    },
    [actions],
  );

  // One silent test per profile per page session, once the page is visible and nothing is busy.
  useEffect(() => {
    if (!visible || detail.nodes.length === 0 || held || transitioning || testing) return;
    if (!claimAutoTest(profile.id)) return;
    void runTest(true);
  }, [visible, detail.nodes.length, held, transitioning, testing, profile.id, claimAutoTest, runTest]);

  const showNotice = (text: string) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => setNotice(null), MODE_NOTICE_MS);
  };

  const switchMode = async (mode: ConnectMode) => {
    const ok = await actions.setMode(mode);
    if (ok && mounted.current) showNotice(`已切到 ${MODE_LABELS[mode]}`);
  };

  const choose = (kind: MenuKind, value: string) => {
    setMenu(null);
    (kind === "mode" ? modeChip : scopeChip).current?.focus();
    if (kind === "mode") {
      const mode = value as ConnectMode;
      if (mode === profile.connect_mode) return;
      if (mode === "tun" || connected) setConfirmMode(mode);
      else void switchMode(mode);
    } else {
      const scope = value as TrafficScope;
      if (scope !== profile.traffic_scope) actions.setScope(scope);
    }
  };

  // The choice menu closes on a press outside the quick area.
  useEffect(() => {
    if (!menu) return;
    const onDown = (event: MouseEvent) => {
      if (quickRef.current && !quickRef.current.contains(event.target as Node)) setMenu(null);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menu]);

  let primary: { label: string; onClick?: () => void; disabled: boolean };
  if (connected) primary = { label: "断开 VPN", onClick: actions.disconnect, disabled: held };
  else if (state === "connecting") primary = { label: "连接中…", disabled: true };
  else if (state === "disconnecting") primary = { label: "断开中…", disabled: true };
  else
    primary = {
      label: state === "failed" ? "重新连接" : "连接",
      onClick: actions.connect,
      disabled: held || profile.node_count === 0,
    };

  const dotClass = !live
    ? "dot"
    : connected
      ? "dot dot--green"
      : state === "failed"
        ? "dot dot--red"
        : state === "connecting"
          ? "dot dot--accent"
          : "dot";
  const failure = connection?.state === "failed" ? connection : null;
  const anyFailed = [...delays.values()].some((d) => d.error != null);

  return (
    <section className="detail" aria-label="配置详情">
      <div className="card connection-card">
        <div className={live ? "connection-card__band" : "connection-card__band connection-card__band--stale"}>
          <span className={dotClass} aria-hidden="true" />
          <span className="connection-card__status">{STATUS_WORDS[state] ?? "未连接"}</span>
          {connected && node ? <span className="connection-card__node">{node}</span> : null}
          {!live ? (
            <span className="connection-card__stale">{STALE_TEXT}</span>
          ) : connected ? (
            <span className="connection-card__time mono">{duration(seconds)}</span>
          ) : null}
        </div>
        <button
          type="button"
          className="button button--primary button--wide"
          disabled={primary.disabled}
          onClick={primary.onClick}
        >
          {primary.label}
        </button>
      </div>

      <div className="quick" ref={quickRef}>
        <div className="quick__row">
          <button
            ref={modeChip}
            type="button"
            className="chip"
            aria-label={`接管方式：${MODE_LABELS[profile.connect_mode]}`}
            aria-haspopup="listbox"
            aria-expanded={menu === "mode"}
            disabled={controlsDisabled}
            onClick={() => setMenu((m) => (m === "mode" ? null : "mode"))}
          >
            {MODE_LABELS[profile.connect_mode]}
          </button>
          {detail.scope_supported ? (
            <button
              ref={scopeChip}
              type="button"
              className="chip"
              aria-label={`流量范围：${SCOPE_LABELS[profile.traffic_scope]}`}
              aria-haspopup="listbox"
              aria-expanded={menu === "scope"}
              disabled={controlsDisabled}
              onClick={() => setMenu((m) => (m === "scope" ? null : "scope"))}
            >
              {SCOPE_LABELS[profile.traffic_scope]}
            </button>
          ) : (
            <span className="quick__hint">这套配置没有可切换的分流规则</span>
          )}
        </div>
        {menu === "mode" ? (
          <ChoiceMenu
            label="接管方式"
            options={MODE_LABELS}
            current={profile.connect_mode}
            onChoose={(v) => choose("mode", v)}
            onEscape={() => {
              setMenu(null);
              modeChip.current?.focus();
            }}
          />
        ) : null}
        {menu === "scope" ? (
          <ChoiceMenu
            label="流量范围"
            options={SCOPE_LABELS}
            current={profile.traffic_scope}
            onChoose={(v) => choose("scope", v)}
            onEscape={() => {
              setMenu(null);
              scopeChip.current?.focus();
            }}
          />
        ) : null}
        {confirmMode ? (
          <ModeConfirm
            target={confirmMode}
            connected={connected}
            onCancel={cancelConfirm}
            onContinue={() => {
              const mode = confirmMode;
              setConfirmMode(null);
              void switchMode(mode);
            }}
          />
        ) : null}
        {notice ? (
          <p className="quick__notice" role="status">
            {notice}
          </p>
        ) : null}
      </div>

      {failure && !helperGuideOpen ? (
        <div className="notice notice--error" role="alert">
          <p className="notice__title">{failure.message}</p>
          {failure.reason ? <p>{failure.reason}</p> : null}
          {failure.hint ? <p>{failure.hint}</p> : null}
        </div>
      ) : null}
      {profile.sync_error ? (
        <div className="notice notice--error" role="alert">
          <p>{profile.sync_error}</p>
        </div>
      ) : null}
      {profile.kernel_check === "unavailable" && profile.node_count > 0 ? (
        <p className="notice">这台机器上还没有随包内核，本次没有做内核校验；结构校验已通过。</p>
      ) : null}

      {profile.node_count === 0 ? (
        <p className="notice">这套配置里没有可用节点。回主客户端确认账户下还有服务器，然后刷新。</p>
      ) : (
        <section className="card node-card" aria-label="节点">
          <div className="node-card__head">
            <div>
              <h2 className="node-card__title">节点</h2>
              <p className="node-card__subtitle">
                {detail.nodes.length} 个节点{connected ? " · 点一行即可切换" : ""}
              </p>
            </div>
            <button
              type="button"
              className="button button--small"
              aria-label="测速"
              title="测速"
              disabled={held || transitioning || testing}
              onClick={() => void runTest(false)}
            >
              {testing ? "测速中…" : anyFailed ? "再试一次" : <GaugeIcon />}
            </button>
          </div>
          <ul className="node-list">
            {detail.nodes.map((n) => {
              const reading = delays.get(n.tag);
              const isCurrent = n.tag === node;
              return (
                <li key={n.tag}>
                  <button
                    type="button"
                    className={isCurrent ? "node node--current" : "node"}
                    aria-current={isCurrent ? "true" : undefined}
                    disabled={held || transitioning}
                    onClick={() => actions.switchNode(n.tag)}
                  >
                    <span className="node__tag">{n.tag}</span>
                    <DelayReading reading={reading} />
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </section>
  );
}

function DelayReading({ reading }: { reading: NodeDelay | undefined }) {
  if (reading?.error != null) {
    return (
      <span className="node__delay node__delay--failed mono" title={reading.error}>
        测不通
      </span>
    );
  }
  if (!reading || reading.delay_ms == null) return <span className="node__delay node__delay--muted mono">未测</span>;
  return <span className="node__delay mono">{reading.delay_ms} ms</span>;
}

function ChoiceMenu<T extends string>(props: {
  label: string;
  options: Record<T, string>;
  current: T;
  onChoose: (value: T) => void;
  onEscape: () => void;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const values = Object.keys(props.options) as T[];

  useEffect(() => {
    const items = listRef.current?.querySelectorAll<HTMLElement>('[role="option"]');
    const index = Math.max(0, values.indexOf(props.current));
    items?.[index]?.focus();
  }, []); // only when the menu opens

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(listRef.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? 0 : (at + step + items.length) % items.length;
      items[next]?.focus();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      props.onEscape();
    }
  };

  return (
    <div ref={listRef} className="choice-menu" role="listbox" aria-label={props.label} onKeyDown={onKeyDown}>
      {values.map((value) => (
        <div
          key={value}
          role="option"
          tabIndex={-1}
          aria-selected={value === props.current}
          className="choice-menu__option"
          onClick={() => props.onChoose(value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" || event.key === " ") {
              event.preventDefault();
              props.onChoose(value);
            }
          }}
        >
          {props.options[value]}
          {value === props.current ? <span className="choice-menu__check"> ✓</span> : null}
        </div>
      ))}
    </div>
  );
}

function ModeConfirm(props: { target: ConnectMode; connected: boolean; onCancel: () => void; onContinue: () => void }) {
  const panelRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const question =
    props.target === "tun"
      ? props.connected
        ? "切到 Tun 模式？接管全部软件，会短暂断开当前连接。"
        : "切到 Tun 模式？接管全部软件；首次使用需要系统授权。"
      : "切回 Proxy 模式？会短暂断开当前连接。";

  const { onCancel } = props;
  useEffect(() => {
    cancelRef.current?.focus();
    const onDown = (event: MouseEvent) => {
      if (panelRef.current && !panelRef.current.contains(event.target as Node)) onCancel();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [onCancel]);

  return (
    <div
      ref={panelRef}
      className="mode-confirm"
      role="group"
      aria-label={question}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onCancel();
        }
      }}
    >
      <p>{question}</p>
      <div className="mode-confirm__actions">
        <button ref={cancelRef} type="button" className="button" onClick={onCancel}>
          取消
        </button>
        <button type="button" className="button button--primary" onClick={props.onContinue}>
          继续
        </button>
      </div>
    </div>
  );
}
