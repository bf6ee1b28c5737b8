import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  isConnectionLost,
  settingsApi,
  toCommandError,
  type CommandError,
  type ConnectionSnapshot,
  type SettingsInfo,
} from "../api";
import { onReconnect, writeText } from "../api/bridge";
import {
  appUpdateApi,
  applyAppUpdateEvent,
  emptySnapshot,
  subscribeAppUpdate,
  type AppUpdateSnapshot,
} from "../update";
import { ErrorNote } from "./ErrorNote";
import { CheckIcon, CopyIcon } from "./icons";

export const UPDATE_POLL_MS = 1000;
export const COPIED_MS = 2000;

/** The text the version row shows for a failed update action. */
export function updateFailureText(rejection: unknown): string {
  const { message } = toCommandError(rejection);
  if (message === "UPDATE_NOT_READY") return "更新包还没准备好。重新检查一次再安装。";
  if (message === "") return "未知错误。";
  return message;
}

interface Props {
  connection: ConnectionSnapshot | null;
  /** False while the page cannot reach the client (the shell says so above the view). */
  live: boolean;
  onBack: () => void;
}

export function Settings({ connection, live, onBack }: Props) {
  const [settings, setSettings] = useState<SettingsInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [copied, setCopied] = useState(false);
  const [snapshot, setSnapshotState] = useState<AppUpdateSnapshot | null>(null);
  const [updateError, setUpdateError] = useState<string | null>(null);

  const snapshotRef = useRef<AppUpdateSnapshot | null>(null);
  /** Switch changes started so far: a settings read that overlapped one is older. */
  const changes = useRef(0);
  const eventCount = useRef(0);
  const shown = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();

  const setSnapshot = useCallback((next: (current: AppUpdateSnapshot | null) => AppUpdateSnapshot | null) => {
    const value = next(snapshotRef.current);
    snapshotRef.current = value;
    setSnapshotState(value);
  }, []);

  /** Reads the status, unless an event overlapped the request. */
  const syncFromStatus = useCallback(async (): Promise<AppUpdateSnapshot | null> => {
    const seen = eventCount.current;
    try {
      const s = await appUpdateApi.status();
      return eventCount.current === seen ? s : null;
    } catch {
      return null;
    }
  }, []);

  useEffect(() => {
    shown.current = true;
    const readSettings = () => {
      const seen = changes.current;
      return settingsApi.get().then(
        (info) => {
          if (!shown.current) return;
          if (changes.current === seen) setSettings(info);
          // Read after all: a failure that only said the socket was lost no longer holds.
          setError((e) => (isConnectionLost(e) ? null : e));
        },
        (e) => shown.current && setError(toCommandError(e)),
      );
    };
    void readSettings();
    const unsubscribe = subscribeAppUpdate((event) => {
      eventCount.current += 1;
      if (event.kind === "ready" || event.kind === "restart_required") setUpdateError(null);
      setSnapshot((s) => applyAppUpdateEvent(s, event));
    });
    const seen = eventCount.current;
    appUpdateApi.status().then(
      (s) => {
        // Events and user actions win over this first read.
        if (shown.current && eventCount.current === seen && snapshotRef.current === null) setSnapshot(() => s);
      },
      () => {},
    );
    // What changed while the socket was away is not known here (the update events sent
    // meanwhile are lost, and another page may have changed a switch): read both again.
    const offReconnect = onReconnect(() => {
      void readSettings();
      void syncFromStatus().then((s) => {
        if (s && shown.current) setSnapshot(() => s);
      });
    });
    return () => {
      shown.current = false;
      unsubscribe();
      offReconnect();
      clearTimeout(copiedTimer.current);
    };
  }, [setSnapshot, syncFromStatus]);

  const status = snapshot?.status ?? "idle";
  const polling = status === "checking" || status === "downloading";
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(async () => {
      const s = await syncFromStatus();
      if (s && shown.current) setSnapshot(() => s);
    }, UPDATE_POLL_MS);
    return () => clearInterval(timer);
  }, [polling, syncFromStatus, setSnapshot]);

  const check = async () => {
    setUpdateError(null);
    setSnapshot((s) => ({ ...(s ?? emptySnapshot()), status: "checking", error: null }));
    const seen = eventCount.current;
    try {
      const s = await appUpdateApi.check();
      if (eventCount.current === seen && shown.current) setSnapshot(() => s);
    } catch (e) {
      const text = updateFailureText(e);
      if (eventCount.current === seen && shown.current)
        setSnapshot((s) => ({ ...(s ?? emptySnapshot()), status: "error", error: text }));
    }
  };

  const install = async () => {
    setUpdateError(null);
    setSnapshot((s) => ({ ...(s ?? emptySnapshot()), status: "installing" }));
    try {
      await appUpdateApi.install();
    } catch (e) {
      if (!shown.current) return;
      setUpdateError(updateFailureText(e));
      const seen = eventCount.current;
      try {
        const s = await appUpdateApi.status();
        if (eventCount.current === seen && shown.current) setSnapshot(() => s);
      } catch {
        setSnapshot((s) => (s && s.status === "installing" ? { ...s, status: "ready" } : s));
      }
      return;
    }
    const s = await syncFromStatus();
    if (s && shown.current) setSnapshot(() => s);
  };

  const toggle = async (key: "autostart" | "auto_connect", enabled: boolean) => {
    changes.current += 1;
    setBusy(true);
    setError(null);
    try {
      if (key === "autostart") await settingsApi.setAutostart(enabled);
      else await settingsApi.setAutoConnect(enabled);
      if (shown.current) setSettings((s) => (s ? { ...s, [key]: enabled } : s));
    } catch (e) {
      if (shown.current) setError(toCommandError(e));
    } finally {
      if (shown.current) setBusy(false);
    }
  };

  const copy = async (text: string) => {
    try {
      await writeText(text);
    } catch (e) {
      if (shown.current) setError(toCommandError(e));
      return;
    }
    if (!shown.current) return;
    clearTimeout(copiedTimer.current);
    setCopied(true);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const endpoint = connection?.proxy_endpoint;
  const version = snapshot?.currentVersion || settings?.version || "—";

  return (
    <div className="settings">
      <header className="settings__head">
        <button type="button" className="link-button" aria-label="返回配置" onClick={onBack}>
          <span aria-hidden="true">←</span> 配置
        </button>
        <h1 className="settings__title">设置</h1>
      </header>
      {/* The shell's line above says more than an error that only said the socket was lost. */}
      <ErrorNote error={!live && isConnectionLost(error) ? null : error} />

      <section className="settings__section" aria-labelledby="settings-startup">
        <h2 id="settings-startup" className="settings__section-title">
          启动
        </h2>
        <Switch
          label="开机自启"
          note="登录后自动打开 zorl-cli，保持在菜单栏；不连接任何节点。 若在「系统设置 › 通用 › 登录项与扩展」里关掉它，这里的开关不会跟着变。"
          checked={settings?.autostart ?? false}
          disabled={busy || !live || settings === null}
          onChange={(v) => void toggle("autostart", v)}
        />
        <Switch
          label="启动时自动连接"
          note="打开应用后自动连上当前选中的配置；和开机自启一起打开时，登录后就是连接状态。"
          checked={settings?.auto_connect ?? false}
          disabled={busy || !live || settings === null}
          onChange={(v) => void toggle("auto_connect", v)}
        />
      </section>

      {endpoint ? (
        <section className="settings__section" aria-labelledby="settings-connection">
          <h2 id="settings-connection" className="settings__section-title">
            连接
          </h2>
          <div className="settings__row">
            <div className="settings__label">本机代理地址</div>
            <span className="mono">{endpoint}</span>
            <button
              type="button"
              className="button button--small"
              aria-label="复制"
              title="复制"
              onClick={() => void copy(endpoint)}
            >
              {copied ? (
                <>
                  <CheckIcon /> 已复制
                </>
              ) : (
                <CopyIcon />
              )}
            </button>
          </div>
        </section>
      ) : null}

      <section className="settings__section" aria-labelledby="settings-about">
        <h2 id="settings-about" className="settings__section-title">
          关于
        </h2>
        <VersionRow
          version={version}
          snapshot={snapshot}
          updateError={updateError}
          onCheck={() => void check()}
          onInstall={() => void install()}
        />
        <div className="settings__row">
          <div className="settings__label">标识</div>
          <span className="mono">{settings?.identifier || "—"}</span>
        </div>
        {settings?.helper_status === "requires_approval" ? (
          <button type="button" className="button" onClick={() => void settingsApi.openLoginItems().catch(() => {})}>
            打开登录项设置
          </button>
        ) : null}
      </section>
    </div>
  );
}

function VersionRow(props: {
  version: string;
  snapshot: AppUpdateSnapshot | null;
  updateError: string | null;
  onCheck: () => void;
  onInstall: () => void;
}) {
  const s = props.snapshot;
  const status = s?.status ?? "idle";
  let note: string;
  let noteIsError = false;
  let actions: ReactNode = null;
  let bar: ReactNode = null;

  switch (status) {
    case "checking":
      note = "正在检查新版本…";
      actions = (
        <button type="button" className="button button--small" disabled>
          检查中…
        </button>
      );
      break;
    case "downloading": {
      const percent = s?.percent ?? null;
      note = percent == null ? "正在下载新版本…" : `下载中 ${percent}%`;
      bar =
        percent == null ? (
          <div className="progress progress--indeterminate" role="progressbar" aria-label="下载进度">
            <span className="progress__fill" />
          </div>
        ) : (
          <div
            className="progress"
            role="progressbar"
            aria-label="下载进度"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <span className="progress__fill" style={{ width: `${percent}%` }} />
          </div>
        );
      break;
    }
    case "ready":
      if (props.updateError) {
        note = props.updateError;
        noteIsError = true;
      } else note = s?.version ? `发现新版本 v${s.version}` : "发现新版本，安装包已下载完成";
      actions = (
        <>
          {props.updateError ? (
            <button type="button" className="button button--small" onClick={props.onCheck}>
              重新检查
            </button>
          ) : null}
          <button type="button" className="button button--small button--primary" onClick={props.onInstall}>
            安装
          </button>
        </>
      );
      break;
    case "installing":
      note = "正在安装…";
      break;
    case "restart_required":
      note = s?.version ? `已安装 v${s.version}，请重新打开应用。` : "已安装新版本，请重新打开应用。";
      break;
    case "error":
      note = s?.error || props.updateError || "检查更新失败。";
      noteIsError = true;
      actions = (
        <button type="button" className="button button--small" onClick={props.onCheck}>
          重新检查
        </button>
      );
      break;
    default:
      note = "检查到新版本会自动下载，就绪后在这里提示安装。";
      actions = (
        <button type="button" className="button button--small" onClick={props.onCheck}>
          检查更新
        </button>
      );
  }

  return (
    <div className="settings__row settings__row--version">
      <div className="settings__text">
        <div className="settings__label">版本</div>
        <p className={noteIsError ? "settings__note settings__note--error" : "settings__note"}>{note}</p>
        {bar}
      </div>
      <span className="mono">{props.version}</span>
      {actions ? <div className="settings__actions">{actions}</div> : null}
    </div>
  );
}

function Switch(props: {
  label: string;
  note: string;
  checked: boolean;
  disabled: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <div className="settings__row">
      <div className="settings__text">
        <div className="settings__label">{props.label}</div>
        <p className="settings__note">{props.note}</p>
      </div>
      <button
        type="button"
        role="switch"
        className="switch"
        aria-label={props.label}
        aria-checked={props.checked}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.checked)}
      >
        <span className="switch__thumb" />
      </button>
    </div>
  );
}
