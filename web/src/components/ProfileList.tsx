import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import type { Profile, SyncState } from "../api/types";
import { dateTime, monthDayTime } from "./format";
import { GearIcon, MoreIcon, PlusIcon, RefreshIcon } from "./icons";

export const SYNC_LABELS: Record<SyncState, string> = {
  ok: "已同步",
  failed: "上次同步失败",
  unauthorized: "链接已失效",
  never: "不参与同步",
};

interface Props {
  profiles: Profile[];
  activeId: string | null;
  busy: boolean;
  settingsOpen: boolean;
  importButtonRef?: RefObject<HTMLButtonElement>;
  onSelect: (id: string) => void;
  onRefresh: (id: string) => Promise<void>;
  /** Resolves true when the name was taken. */
  onRename: (id: string, name: string) => Promise<boolean>;
  onRemove: (id: string) => void;
  onEdit: (id: string) => void;
  onImport: (opener: HTMLElement) => void;
  onOpenSettings: () => void;
}

export function ProfileList(props: Props) {
  const { profiles, activeId, busy, settingsOpen, importButtonRef } = props;
  const [renamingId, setRenamingIdState] = useState<string | null>(null);
  const renamingRef = useRef<string | null>(null);
  const [draft, setDraft] = useState("");
  /** The editor was opened again on a refused name: the caret goes after the kept text. */
  const [draftKept, setDraftKept] = useState(false);
  const skipSave = useRef(false);
  const [confirmingId, setConfirmingId] = useState<string | null>(null);
  const [menuId, setMenuId] = useState<string | null>(null);
  const [refreshingId, setRefreshingId] = useState<string | null>(null);
  const refreshing = useRef(false);

  const duplicateNames = useMemo(() => {
    const seen = new Map<string, number>();
    for (const p of profiles) seen.set(p.name, (seen.get(p.name) ?? 0) + 1);
    return new Set([...seen].filter(([, n]) => n > 1).map(([name]) => name));
  }, [profiles]);

  const refresh = async (id: string) => {
    if (refreshing.current) return;
    refreshing.current = true;
    setRefreshingId(id);
    try {
      await props.onRefresh(id);
    } finally {
      refreshing.current = false;
      setRefreshingId(null);
    }
  };

  const setRenamingId = (id: string | null) => {
    renamingRef.current = id;
    setRenamingIdState(id);
  };

  const startRename = (profile: Profile) => {
    skipSave.current = false;
    setDraft(profile.name);
    setDraftKept(false);
    setRenamingId(profile.id);
  };

  const saveRename = (profile: Profile) => {
    if (skipSave.current) {
      skipSave.current = false;
      return;
    }
    // Closing the editor may blur the field once more; that must not save again.
    skipSave.current = true;
    const typed = draft;
    const name = typed.trim();
    setRenamingId(null);
    if (name === "" || name === profile.name) return;
    void props.onRename(profile.id, name).then((saved) => {
      // A refused name comes back into the field as typed, unless another rename began meanwhile.
      if (saved || renamingRef.current !== null) return;
      skipSave.current = false;
      setDraft(typed);
      setDraftKept(true);
      setRenamingId(profile.id);
    });
  };

  const cancelRename = () => {
    skipSave.current = true;
    setRenamingId(null);
  };

  return (
    <nav className="rail" aria-label="配置列表">
      <div className="rail__head">
        <h1 className="rail__title">配置</h1>
        <button
          ref={importButtonRef}
          type="button"
          className="icon-button icon-button--round"
          aria-label="导入订阅"
          title="导入订阅"
          onClick={(e) => props.onImport(e.currentTarget)}
        >
          <PlusIcon />
        </button>
      </div>
      {profiles.length === 0 ? (
        <p className="rail__empty">还没有配置</p>
      ) : (
        <ul className="rail__list">
          {profiles.map((profile) => (
            <ProfileRow
              key={profile.id}
              profile={profile}
              current={profile.id === activeId}
              duplicate={duplicateNames.has(profile.name)}
              busy={busy}
              anyRefreshing={refreshingId !== null}
              refreshing={refreshingId === profile.id}
              renaming={renamingId === profile.id}
              draft={draft}
              draftKept={draftKept}
              menuOpen={menuId === profile.id}
              confirming={confirmingId === profile.id}
              onSelect={() => {
                setMenuId(null);
                props.onSelect(profile.id);
              }}
              onRefresh={() => void refresh(profile.id)}
              onToggleMenu={() => setMenuId((open) => (open === profile.id ? null : profile.id))}
              onCloseMenu={() => setMenuId(null)}
              onStartRename={() => {
                setMenuId(null);
                startRename(profile);
              }}
              onDraft={setDraft}
              onSaveRename={() => saveRename(profile)}
              onCancelRename={cancelRename}
              onEdit={() => {
                setMenuId(null);
                props.onEdit(profile.id);
              }}
              onAskDelete={() => {
                setMenuId(null);
                setConfirmingId(profile.id);
              }}
              onConfirmDelete={() => {
                setConfirmingId(null);
                props.onRemove(profile.id);
              }}
              onCancelDelete={() => setConfirmingId(null)}
            />
          ))}
        </ul>
      )}
      <div className="rail__foot">
        <button
          type="button"
          className="rail__settings"
          aria-current={settingsOpen ? "page" : undefined}
          onClick={props.onOpenSettings}
        >
          <GearIcon />
          设置
        </button>
      </div>
    </nav>
  );
}

interface RowProps {
  profile: Profile;
  current: boolean;
  duplicate: boolean;
  busy: boolean;
  anyRefreshing: boolean;
  refreshing: boolean;
  renaming: boolean;
  draft: string;
  draftKept: boolean;
  menuOpen: boolean;
  confirming: boolean;
  onSelect: () => void;
  onRefresh: () => void;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onStartRename: () => void;
  onDraft: (text: string) => void;
  onSaveRename: () => void;
  onCancelRename: () => void;
  onEdit: () => void;
  onAskDelete: () => void;
  onConfirmDelete: () => void;
  onCancelDelete: () => void;
}

function ProfileRow(p: RowProps) {
  const { profile } = p;
  const rowRef = useRef<HTMLLIElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const subscription = profile.source.kind === "subscription";

  useEffect(() => {
    const field = inputRef.current;
    if (!p.renaming || !field) return;
    field.focus();
    if (p.draftKept) field.setSelectionRange(field.value.length, field.value.length);
    else field.select();
  }, [p.renaming]); // only when the editor opens

  // The row menu closes on a press outside the row and its menu, or on Escape.
  const { menuOpen, onCloseMenu } = p;
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (event: MouseEvent) => {
      if (rowRef.current && !rowRef.current.contains(event.target as Node)) onCloseMenu();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") onCloseMenu();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [menuOpen, onCloseMenu]);

  const onRowKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      p.onSelect();
    }
  };

  const second = [
    p.duplicate ? `建于 ${monthDayTime(profile.created_at)}` : null,
    SYNC_LABELS[profile.sync_state] ?? profile.sync_state,
    profile.last_synced_at != null ? dateTime(profile.last_synced_at) : null,
  ]
    .filter((part): part is string => part !== null)
    .join(" · ");

  return (
    <li ref={rowRef} className="rail__item">
      <div
        role="button"
        tabIndex={0}
        aria-label={profile.name}
        aria-current={p.current ? "true" : undefined}
        className={p.current ? "row row--current" : "row"}
        onClick={p.onSelect}
        onKeyDown={onRowKey}
      >
        <div className="row__line">
          {p.renaming ? (
            <input
              ref={inputRef}
              className="row__rename"
              aria-label="配置名称"
              value={p.draft}
              onClick={(e) => e.stopPropagation()}
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === "Enter") {
                  e.preventDefault();
                  p.onSaveRename();
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  p.onCancelRename();
                }
              }}
              onChange={(e) => p.onDraft(e.target.value)}
              onBlur={p.onSaveRename}
            />
          ) : (
            <span className="row__name" onDoubleClick={p.onStartRename}>
              {profile.name}
            </span>
          )}
          <span className="row__actions" onClick={(e) => e.stopPropagation()}>
            {subscription ? (
              <button
                type="button"
                className="icon-button"
                aria-label={`刷新 ${profile.name}`}
                title="刷新"
                disabled={p.busy || p.anyRefreshing}
                onClick={p.onRefresh}
              >
                <RefreshIcon spinning={p.refreshing} />
              </button>
            ) : null}
            <button
              type="button"
              className="icon-button"
              aria-label={`更多操作 ${profile.name}`}
              title="更多操作"
              aria-haspopup="menu"
              aria-expanded={p.menuOpen}
              onClick={p.onToggleMenu}
            >
              <MoreIcon />
            </button>
          </span>
        </div>
        <div className="row__meta">{second}</div>
      </div>
      {p.menuOpen ? (
        <div className="row-menu" role="menu" aria-label={`${profile.name} 的操作`}>
          <button type="button" role="menuitem" className="row-menu__item" onClick={p.onStartRename}>
            重命名
          </button>
          {subscription ? (
            <button type="button" role="menuitem" className="row-menu__item" onClick={p.onEdit}>
              编辑信息
            </button>
          ) : null}
          <button type="button" role="menuitem" className="row-menu__item row-menu__item--danger" onClick={p.onAskDelete}>
            删除
          </button>
        </div>
      ) : null}
      {p.confirming ? (
        <div className="confirm" role="group" aria-label={`确认删除 ${profile.name}`}>
          <p>删除后本机副本与已保存的链接都会消失。</p>
          <div className="confirm__actions">
            <button type="button" className="button button--danger" onClick={p.onConfirmDelete}>
              确认删除
            </button>
            <button type="button" className="button" onClick={p.onCancelDelete}>
              取消
            </button>
          </div>
        </div>
      ) : null}
    </li>
  );
}
