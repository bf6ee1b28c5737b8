import { useEffect, useId, useRef, useState } from "react";
import { Modal } from "./Modal";

export const POLL_INTERVAL_MS = 1000;
export const WAIT_LIMIT_MS = 5 * 60 * 1000;

const BODY = [
  "接管全部流量需要你在系统设置里允许 zorl-cli 的后台助手：",
  "系统设置 › 通用 › 登录项与扩展 › 允许在后台，找到带 zorl-cli",
  "图标的条目并打开。",
].join(" ");

interface Props {
  open: boolean;
  /** An action waits to be resumed once the helper is allowed. */
  automatic: boolean;
  approved: () => Promise<boolean>;
  onReady: () => void;
  onClose: () => void;
  openSystemSettings: () => Promise<unknown>;
}

export function HelperPermissionDialog(props: Props) {
  if (!props.open) return null;
  return <HelperPermissionGuide {...props} />;
}

function HelperPermissionGuide({ automatic, approved, onReady, onClose, openSystemSettings }: Props) {
  // Mounted afresh on every opening, so busy, the error, the timed-out mark and the deadline start clear.
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [timedOut, setTimedOut] = useState(false);
  const [waitRound, setWaitRound] = useState(0);
  const deadline = useRef(0);
  const busyRef = useRef(false);
  const openButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const bodyId = useId();

  const latest = useRef({ approved, onReady });
  latest.current = { approved, onReady };

  useEffect(() => {
    if (!automatic || timedOut) return;
    if (deadline.current === 0) deadline.current = Date.now() + WAIT_LIMIT_MS;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      let ok = false;
      try {
        ok = await latest.current.approved();
      } catch {
        ok = false;
      }
      if (cancelled) return;
      if (ok) {
        latest.current.onReady();
        return;
      }
      if (Date.now() >= deadline.current) {
        setTimedOut(true);
        return;
      }
      timer = setTimeout(ask, POLL_INTERVAL_MS);
    };
    timer = setTimeout(ask, POLL_INTERVAL_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [automatic, timedOut, waitRound]);

  const openSettings = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setTimedOut(false);
    try {
      await openSystemSettings();
    } catch {
      setError("没能打开系统设置，请手动打开「系统设置 › 通用 › 登录项与扩展」。");
      busyRef.current = false;
      setBusy(false);
      return;
    }
    busyRef.current = false;
    setBusy(false);
    if (automatic) {
      deadline.current = Date.now() + WAIT_LIMIT_MS;
      setWaitRound((n) => n + 1);
    } else {
      onClose();
    }
  };

  const dismiss = () => {
    if (!busyRef.current) onClose();
  };

  const waiting = automatic && !timedOut;
  return (
    <Modal titleId={titleId} descriptionId={bodyId} onDismiss={dismiss} initialFocus={openButton}>
      <h2 id={titleId} className="dialog__title">
        需要允许后台助手
      </h2>
      <p id={bodyId} className="dialog__body">
        {BODY}
        {waiting ? "允许后这里会自动继续。" : "打开开关后返回这里，再点一次「连接」。"}
      </p>
      {automatic ? (
        <p className={timedOut ? "dialog__status dialog__status--muted" : "dialog__status"} role="status">
          {timedOut ? (
            "还没看到系统放行。开关打开后关掉这里，再点一次连接。"
          ) : (
            <>
              <span className="spinner" aria-hidden="true" />
              等你允许；打开开关后这里会自动继续。
            </>
          )}
        </p>
      ) : null}
      {error ? (
        <p className="dialog__error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog__actions">
        <span className="dialog__spacer" />
        <button type="button" className="button" disabled={busy} onClick={dismiss}>
          取消
        </button>
        <button ref={openButton} type="button" className="button button--primary" onClick={openSettings}>
          打开系统设置
        </button>
      </div>
    </Modal>
  );
}
