import { invoke } from "./bridge";
import type {
  ConnectMode,
  ConnectionSnapshot,
  NodeDelay,
  Profile,
  ProfileDetail,
  SettingsInfo,
  TrafficScope,
} from "./types";

export * from "./types";
export { isCommandError, isConnectionLost, toCommandError } from "./errors";

const call = <T>(command: string, args?: Record<string, unknown>) => invoke(command, args) as Promise<T>;

export const api = {
  list: () => call<Profile[]>("profiles_list"),
  active: () => call<string | null>("profiles_active"),
  select: (id: string) => call<null>("profile_select", { id }),
  importUrl: (url: string) => call<Profile>("profile_import_url", { url }),
  findDuplicateUrl: (url: string) => call<Profile | null>("profile_find_duplicate_url", { url }),
  importFile: (path: string) => call<Profile>("profile_import_file", { path }),
  findDuplicateFile: (path: string) => call<Profile | null>("profile_find_duplicate_file", { path }),
  refresh: (id: string) => call<Profile>("profile_refresh", { id }),
  rename: (id: string, name: string) => call<Profile>("profile_rename", { id, name }),
  editUrl: (id: string, url: string) => call<Profile>("profile_edit_url", { id, url }),
  remove: (id: string) => call<null>("profile_remove", { id }),
  detail: (id: string) => call<ProfileDetail>("profile_detail", { id }),
  setTrafficScope: (id: string, scope: TrafficScope) =>
    call<ConnectionSnapshot>("profile_set_traffic_scope", { id, scope }),
  setConnectMode: (id: string, mode: ConnectMode) =>
    call<ConnectionSnapshot>("profile_set_connect_mode", { id, mode }),
  testNodes: (id: string) => call<NodeDelay[]>("nodes_test", { id }),
};

export const connectionApi = {
  connect: (id: string) => call<ConnectionSnapshot>("connect", { id }),
  disconnect: () => call<ConnectionSnapshot>("disconnect"),
  status: () => call<ConnectionSnapshot>("connection_status"),
  switchNode: (tag: string, id: string) => call<ConnectionSnapshot>("switch_node", { tag, id }),
};

export const settingsApi = {
  get: () => call<SettingsInfo>("settings_get"),
  setAutostart: (enabled: boolean) => call<null>("settings_set_autostart", { enabled }),
  setAutoConnect: (enabled: boolean) => call<null>("settings_set_auto_connect", { enabled }),
  openLoginItems: () => call<null>("settings_open_login_items"),
};
