import { invoke, listen, type Unlisten } from "../api/bridge";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "downloading"
  | "ready"
  | "installing"
  | "restart_required"
  | "error";

const STATUSES: readonly UpdateStatus[] = [
  "idle",
  "checking",
  "downloading",
  "ready",
  "installing",
  "restart_required",
  "error",
];

export interface AppUpdateSnapshot {
  status: UpdateStatus;
  currentVersion: string;
  version: string | null;
  notes: string | null;
  size: number | null;
  percent: number | null;
  error: string | null;
}

export type AppUpdateEvent =
  | { kind: "progress"; percent: number | null }
  | { kind: "ready"; version: string; notes: string | null; size: number }
  | { kind: "failed"; code: string; message: string }
  | { kind: "restart_required"; version: string };

export function emptySnapshot(): AppUpdateSnapshot {
  return { status: "idle", currentVersion: "", version: null, notes: null, size: null, percent: null, error: null };
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

function percentOf(v: unknown): number | null {
  if (typeof v !== "number" || !Number.isFinite(v)) return null;
  return Math.min(100, Math.max(0, Math.round(v)));
}

/** Never fails: an incomplete state is better than an error in the settings view. */
export function normalizeSnapshot(value: unknown): AppUpdateSnapshot {
  if (!isObject(value)) return emptySnapshot();
  const status = STATUSES.includes(value.status as UpdateStatus) ? (value.status as UpdateStatus) : "idle";
  const size = typeof value.size === "number" && Number.isFinite(value.size) && value.size > 0 ? value.size : null;
  return {
    status,
    currentVersion: typeof value.currentVersion === "string" ? value.currentVersion : "",
    version: textOrNull(value.version),
    notes: textOrNull(value.notes),
    size,
    percent: percentOf(value.percent),
    error: textOrNull(value.error),
  };
}

export const UPDATE_EVENTS = [
  "app-update-progress",
  "app-update-ready",
  "app-update-failed",
  "app-update-restart-required",
] as const;

/** Reads one core update event; null for a payload the page cannot use. */
export function parseAppUpdateEvent(name: string, payload: unknown): AppUpdateEvent | null {
  if (!isObject(payload)) return null;
  switch (name) {
    case "app-update-progress":
      return { kind: "progress", percent: percentOf(payload.percent) };
    case "app-update-ready": {
      if (typeof payload.version !== "string") return null;
      const size = typeof payload.size === "number" && payload.size > 0 ? payload.size : 0;
      return { kind: "ready", version: payload.version, notes: textOrNull(payload.notes), size };
    }
    case "app-update-failed":
      return {
        kind: "failed",
        code: typeof payload.code === "string" ? payload.code : "UNKNOWN",
        message: typeof payload.message === "string" ? payload.message : "",
      };
    case "app-update-restart-required":
      if (typeof payload.version !== "string") return null;
      return { kind: "restart_required", version: payload.version };
    default:
      return null;
  }
}

export function applyAppUpdateEvent(current: AppUpdateSnapshot | null, event: AppUpdateEvent): AppUpdateSnapshot {
  const base = current ?? emptySnapshot();
  switch (event.kind) {
    case "progress":
      // Progress frames are throttled, so a late one may land after the outcome.
      if (["ready", "installing", "restart_required", "error"].includes(base.status)) return base;
      return { ...base, status: "downloading", percent: event.percent };
    case "ready":
      return {
        ...base,
        status: "ready",
        version: event.version,
        notes: event.notes,
        size: event.size > 0 ? event.size : base.size,
        percent: 100,
        error: null,
      };
    case "failed":
      return { ...base, status: "error", error: event.message };
    case "restart_required":
      return { ...base, status: "restart_required", version: event.version, percent: 100, error: null };
  }
}

/**
 * Registers the four update listeners independently; the returned function may be called
 * at any time and more than once, and a registration that completes after it is undone at once.
 */
export function subscribeAppUpdate(handler: (event: AppUpdateEvent) => void): () => void {
  let closed = false;
  const active: Unlisten[] = [];
  for (const name of UPDATE_EVENTS) {
    let registration: Promise<Unlisten>;
    try {
      registration = listen(name, (payload) => {
        if (closed) return;
        const event = parseAppUpdateEvent(name, payload);
        if (event) handler(event);
      });
    } catch (e) {
      registration = Promise.reject(e);
    }
    registration.then(
      (unlisten) => {
        if (closed) unlisten();
        else active.push(unlisten);
      },
      () => {
        // One failed registration leaves the others working.
      },
    );
  }
  return () => {
    if (closed) return;
    closed = true;
    for (const unlisten of active.splice(0)) unlisten();
  };
}

export const appUpdateApi = {
  status: async () => normalizeSnapshot(await invoke("app_update_status")),
  check: async () => normalizeSnapshot(await invoke("app_update_check", { manual: true })),
  install: async () => {
    await invoke("app_update_install");
  },
};
