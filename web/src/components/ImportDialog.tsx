import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { api, toCommandError, type CommandError, type Profile } from "../api";
import { openFile } from "../api/bridge";
import { ErrorNote } from "./ErrorNote";
import { Modal } from "./Modal";

export const LINK_PLACEHOLDER = "https://zorl:…@主机/v1/mobile/profile";
export const FILE_FILTERS = [{ name: "sing-box 配置", extensions: ["json"] }];

type Pending = { kind: "url"; url: string; existing: Profile } | { kind: "file"; path: string; existing: Profile };

interface Props {
  onClose: () => void;
  onImported: (profile: Profile) => void;
}

export function ImportDialog({ onClose, onImported }: Props) {
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const busyRef = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const bodyId = useId();

  const begin = () => {
    busyRef.current = true;
    setBusy(true);
  };
  const end = () => {
    busyRef.current = false;
    setBusy(false);
  };

  const questionRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!pending) inputRef.current?.focus();
    else questionRef.current?.focus();
  }, [pending]);

  const submitLink = async (event?: FormEvent) => {
    event?.preventDefault();
    if (busyRef.current || link.trim() === "") return;
    const url = link;
    begin();
    setError(null);
    setPending(null);
    try {
      const existing = await api.findDuplicateUrl(url);
      if (existing) {
        setPending({ kind: "url", url, existing });
        return;
      }
      onImported(await api.importUrl(url));
    } catch (e) {
      setError(toCommandError(e));
    } finally {
      end();
    }
  };

  const fromFile = async () => {
    if (busyRef.current) return;
    setError(null);
    setPending(null);
    let path: string | null;
    try {
      const answer: unknown = await openFile(FILE_FILTERS);
      path = typeof answer === "string" ? answer : null;
    } catch (e) {
      setError(toCommandError(e));
      return;
    }
    if (!path) return;
    begin();
    try {
      const existing = await api.findDuplicateFile(path);
      if (existing) {
        setPending({ kind: "file", path, existing });
        return;
      }
      onImported(await api.importFile(path));
    } catch (e) {
      setError(toCommandError(e));
    } finally {
      end();
    }
  };

  const importAnyway = async () => {
    if (!pending || busyRef.current) return;
    begin();
    setError(null);
    try {
      onImported(pending.kind === "url" ? await api.importUrl(pending.url) : await api.importFile(pending.path));
    } catch (e) {
      setError(toCommandError(e));
    } finally {
      end();
    }
  };

  const dismiss = () => {
    if (busyRef.current) return;
    if (pending) setPending(null);
    else onClose();
  };

  const body = !pending
    ? "粘贴主客户端给出的订阅链接。链接里带令牌，导入后只保存在本机的密钥里。"
    : pending.kind === "url"
      ? `这个链接和已经导入的《${pending.existing.name}》是同一个订阅。`
      : `这份文件和已经导入的《${pending.existing.name}》是同一份内容。`;

  return (
    <Modal titleId={titleId} descriptionId={bodyId} onDismiss={dismiss} initialFocus={inputRef}>
      <h2 id={titleId} className="dialog__title">
        导入配置
      </h2>
      <p id={bodyId} className="dialog__body">
        {body}
      </p>
      <ErrorNote error={error} />
      {pending ? (
        <div className="dialog__question" ref={questionRef} tabIndex={-1}>
          <p>
            {pending.kind === "url"
              ? "再导一份，左栏会多出一条一样的配置，两条都会各自刷新。"
              : "再导一份，左栏会多出一条一样的配置。"}
          </p>
          <div className="dialog__actions">
            <button type="button" className="button" disabled={busy} onClick={() => setPending(null)}>
              取消
            </button>
            <button type="button" className="button button--primary" disabled={busy} onClick={importAnyway}>
              {busy ? "导入中…" : "仍然导入"}
            </button>
          </div>
        </div>
      ) : (
        <form className="dialog__form" onSubmit={submitLink}>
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
            <button type="button" className="button button--ghost" disabled={busy} onClick={fromFile}>
              从文件导入…
            </button>
            <span className="dialog__spacer" />
            <button type="button" className="button" disabled={busy} onClick={onClose}>
              取消
            </button>
            <button type="submit" className="button button--primary" disabled={busy || link.trim() === ""}>
              {busy ? "导入中…" : "导入"}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
