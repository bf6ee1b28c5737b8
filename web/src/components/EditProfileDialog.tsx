import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { api, toCommandError, type CommandError, type Profile } from "../api";
import { ErrorNote } from "./ErrorNote";
import { LINK_PLACEHOLDER } from "./ImportDialog";
import { Modal } from "./Modal";

interface Props {
  profile: Profile;
  onClose: () => void;
  onSaved: (profile: Profile) => void;
}

/** Puts a new link into a subscription profile in place. The old link is never shown. */
export function EditProfileDialog({ profile, onClose, onSaved }: Props) {
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [pending, setPending] = useState<Profile | null>(null);
  const busyRef = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const titleId = useId();

  const questionRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!pending) inputRef.current?.focus();
    else questionRef.current?.focus();
  }, [pending]);

  const run = async (work: () => Promise<void>) => {
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(toCommandError(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (busyRef.current || link.trim() === "") return;
    const url = link;
    const id = profile.id;
    setPending(null);
    return run(async () => {
      const other = await api.findDuplicateUrl(url);
      if (other && other.id !== id) {
        setPending(other);
        return;
      }
      onSaved(await api.editUrl(id, url));
    });
  };

  const saveAnyway = () => {
    if (!pending || busyRef.current) return;
    const url = link;
    return run(async () => onSaved(await api.editUrl(profile.id, url)));
  };

  const dismiss = () => {
    if (busyRef.current) return;
    if (pending) setPending(null);
    else onClose();
  };

  const host = profile.source.kind === "subscription" ? profile.source.host : "";
  const body = pending
    ? `这个链接和已经导入的《${pending.name}》是同一个订阅。`
    : `这套配置的来源是 ${host}。粘贴主客户端重新生成的链接，名称、接管方式与流量范围都会保留；保存后会按新链接重新拉取一次节点。`;

  return (
    <Modal titleId={titleId} onDismiss={dismiss} initialFocus={inputRef}>
      <h2 id={titleId} className="dialog__title">
        编辑配置信息
      </h2>
      <p className="dialog__body">
        {body}
      </p>
      <ErrorNote error={error} />
      {pending ? (
        <div className="dialog__question" ref={questionRef} tabIndex={-1}>
          <p>再保存一次，两条配置会各自刷新同一份订阅。</p>
          <div className="dialog__actions">
            <button type="button" className="button" disabled={busy} onClick={() => setPending(null)}>
              取消
            </button>
            <button type="button" className="button button--primary" disabled={busy} onClick={saveAnyway}>
              {busy ? "保存中…" : "仍然保存"}
            </button>
          </div>
        </div>
      ) : (
        <form className="dialog__form" onSubmit={submit}>
          <label className="field">
            <span className="field__label">订阅链接</span>
            <input
              ref={inputRef}
              className="field__input mono"
              type="text"
              value={link}
              placeholder={LINK_PLACEHOLDER}
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => setLink(e.target.value)}
            />
          </label>
          <div className="dialog__actions">
            <span className="dialog__spacer" />
            <button type="button" className="button" disabled={busy} onClick={onClose}>
              取消
            </button>
            <button type="submit" className="button button--primary" disabled={busy || link.trim() === ""}>
              {busy ? "保存中…" : "保存"}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
