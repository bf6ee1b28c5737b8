// Records exchanged with the core. Only the fields the page reads are declared.

export type ConnectMode = "tun" | "system_proxy";
export type TrafficScope = "smart" | "global";
export type SyncState = "ok" | "failed" | "unauthorized" | "never";
export type KernelCheck = "passed" | "unavailable";
export type HelperStatus = "not_registered" | "requires_approval" | "enabled" | "not_found" | "unsupported";

export type ProfileSource =
  | { kind: "subscription"; host: string }
  | { kind: "file"; path: string; name?: string };

export interface Profile {
  id: string;
  name: string;
  source: ProfileSource;
  node_count: number;
  last_synced_at: number | null;
  sync_state: SyncState;
  sync_error: string | null;
  created_at: number;
  kernel_check: KernelCheck;
  connect_mode: ConnectMode;
  traffic_scope: TrafficScope;
}

export interface NodeBrief {
  tag: string;
  kind: string;
}

export interface NodeDelay {
  tag: string;
  delay_ms: number | null;
  error: string | null;
}

export interface Traffic {
  up: number;
  down: number;
  up_total: number;
  down_total: number;
}

export interface ProfileDetail {
  profile: Profile;
  nodes: NodeBrief[];
  source_label: string;
  scope_supported: boolean;
  selected_node?: string | null;
}

interface SnapshotExtras {
  uptime_seconds: number | null;
  selected_node?: string | null;
  proxy_endpoint?: string | null;
}

export type ConnectionState =
  | { state: "idle" }
  | { state: "connecting"; config_id: string }
  | { state: "connected"; config_id: string; pid: number; since?: string | null; node: string | null }
  | { state: "disconnecting" }
  | { state: "failed"; code: string; message: string; reason: string; hint: string };

export type ConnectionSnapshot = ConnectionState & SnapshotExtras;
export type ConnectionPhase = ConnectionState["state"];

export interface SettingsInfo {
  version: string;
  identifier: string;
  autostart: boolean;
  auto_connect: boolean;
  helper_status: HelperStatus;
}

/** The page's one shape for every failure it shows. */
export interface CommandError {
  code: string;
  message: string;
  reason: string;
  hint: string;
}
