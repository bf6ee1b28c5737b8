import type { ConnectionSnapshot, Profile, ProfileDetail, SettingsInfo } from "../api/types";
import type { FakeBridge } from "./fakeBridge";

const T0 = Date.UTC(2026, 2, 1, 1, 5); // 2026-03-01 09:05 in Asia/Shanghai

export function profile(id: string, over: Partial<Profile> = {}): Profile {
  return {
    id,
    name: `配置 ${id}`,
    source: { kind: "subscription", host: "sub.example.test" },
    node_count: 2,
    last_synced_at: null,
    sync_state: "never",
    sync_error: null,
    created_at: T0,
    kernel_check: "passed",
    connect_mode: "system_proxy",
    traffic_scope: "smart",
    ...over,
  };
}

export function detailOf(p: Profile, over: Partial<ProfileDetail> = {}): ProfileDetail {
  const nodes = Array.from({ length: p.node_count }, (_, i) => ({ tag: `${p.id}-node-${i + 1}`, kind: "vless" }));
  return { profile: p, nodes, source_label: "sub.example.test", scope_supported: true, selected_node: null, ...over };
}

export const idle: ConnectionSnapshot = { state: "idle", uptime_seconds: null };

export function connected(configId: string, over: Partial<ConnectionSnapshot> = {}): ConnectionSnapshot {
  return {
    state: "connected",
    config_id: configId,
    pid: 4242,
    node: null,
    uptime_seconds: 0,
    ...over,
  } as ConnectionSnapshot;
}

export function failed(code: string, message = "连不上", reason = "", hint = ""): ConnectionSnapshot {
  return { state: "failed", code, message, reason, hint, uptime_seconds: null };
}

export function settingsInfo(over: Partial<SettingsInfo> = {}): SettingsInfo {
  return {
    version: "1.0.7",
    identifier: "com.zorl.cli",
    autostart: false,
    auto_connect: false,
    helper_status: "enabled",
    ...over,
  };
}

/** Scripts a store of profiles: list, active id and details, as the core would answer. */
export function scriptStore(
  bridge: FakeBridge,
  profiles: Profile[] | (() => Profile[]),
  activeId: string | null,
  details?: Record<string, ProfileDetail>,
) {
  const list = () => (typeof profiles === "function" ? profiles() : profiles);
  const byId = (id: unknown) => {
    const p = list().find((x) => x.id === id);
    if (!p) return Promise.reject({ code: "NOT_FOUND", message: "这套配置已经不存在了", reason: "", hint: "刷新列表。" });
    return details?.[p.id] ?? detailOf(p);
  };
  bridge
    .reply("profiles_list", () => list())
    .reply("profiles_active", () => activeId)
    .reply("profile_detail", (args: Record<string, unknown>) => byId(args.id))
    .reply("profile_select", null);
}
