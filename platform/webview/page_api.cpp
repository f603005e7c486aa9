// The page's side of the bridge: `window.__KAVELO_BRIDGE__` with its modules, given to every page in the
// page world at document start, top frame only. Calls travel as DOM events to the relay in the bridge's
// isolated world; answers, events and channel messages come back the same way. Every module is a thin
// layer over the framework's commands: what a page may do is decided where the call arrives, not here.
#include "platform/webview/plugins.hpp"

namespace kavelo::webview {

// Returns the script as one raw string. The script returns at once if the bridge property already
// exists. Each call gets the next number from seq, and its promise waits in pending until a
// response event carries that id; responses with an unknown id are dropped. Channels and event
// listeners share one callbacks map, keyed by numbers from transformCallback. The finished api is
// frozen depth-first and defined as non-writable and non-configurable. The mocks work because they
// change internals, which the frozen api does not contain.
std::string page_api_script() {
  return R"js((() => {
  'use strict';
  if (window.__KAVELO_BRIDGE__) return;
  const LOADED = new Set(__PLUGINS__);
  const META = __META__;
  const doc = document;
  const on = EventTarget.prototype.addEventListener;
  const send = EventTarget.prototype.dispatchEvent;
  const CE = CustomEvent, parse = JSON.parse, stringify = JSON.stringify;

  // ------------------------------------------------------------------------------------------- core
  const pending = new Map();
  let seq = 0;
  on.call(doc, 'kavelo-ipc-response', (ev) => {
    let r;
    try { r = parse(ev.detail); } catch { return; }
    const p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.error);
  });
  function send_call(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      try { text = stringify(args === undefined || args === null ? {} : args); } catch (e) { reject(String(e)); return; }
      const id = ++seq;
      pending.set(id, { resolve, reject });
      send.call(doc, new CE('kavelo-ipc-request', { detail: stringify({ id, cmd: String(cmd), args: text }) }));
    });
  }
  // The page's own test doubles (mocks) replace these; nothing else does.
  const internals = { invoke: send_call, windows: null };
  const invoke = (cmd, args = {}) => internals.invoke(cmd, args);

  const callbacks = new Map();
  let callbackSeq = 0;
  function transformCallback(callback, once = false) {
    const id = ++callbackSeq;
    callbacks.set(id, (message) => {
      if (once) callbacks.delete(id);
      if (callback) return callback(message);
    });
    return id;
  }
  const dropCallback = (id) => callbacks.delete(id);
  on.call(doc, 'kavelo-ipc-channel', (ev) => {
    let m;
    try { m = parse(ev.detail); } catch { return; }
    const f = m && callbacks.get(m.id);
    if (f) try { f(m.message); } catch (err) { console.error(err); }
  });

  class Channel {
    #id;
    onmessage = () => {};
    constructor(onmessage) {
      this.#id = transformCallback((message) => this.onmessage(message));
      if (onmessage) this.onmessage = onmessage;
    }
    get id() { return this.#id; }
    toJSON() { return `__CHANNEL__:${this.#id}`; }
  }

  class Resource {
    #rid;
    constructor(rid) { this.#rid = rid; }
    get rid() { return this.#rid; }
    async close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }

  const call = (plugin) => (cmd, args) => invoke(`plugin:${plugin}|${cmd}`, args);
  const core = { invoke, transformCallback, Channel, Resource };

  // ------------------------------------------------------------------------------------------- dpi
  class LogicalSize {
    type = 'Logical';
    constructor(width, height) {
      if (typeof width === 'object') { height = width.height; width = width.width; }
      this.width = width; this.height = height;
    }
    toLogical() { return this; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
    toJSON() { return { width: this.width, height: this.height }; }
  }
  class PhysicalSize {
    type = 'Physical';
    constructor(width, height) {
      if (typeof width === 'object') { height = width.height; width = width.width; }
      this.width = width; this.height = height;
    }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
    toPhysical() { return this; }
    toJSON() { return { width: this.width, height: this.height }; }
  }
  class Size {
    constructor(size) { this.size = size; }
    toLogical(scale) { return this.size instanceof LogicalSize ? this.size : this.size.toLogical(scale); }
    toPhysical(scale) { return this.size instanceof PhysicalSize ? this.size : this.size.toPhysical(scale); }
    toJSON() { return { [this.size.type]: { width: this.size.width, height: this.size.height } }; }
  }
  class LogicalPosition {
    type = 'Logical';
    constructor(x, y) {
      if (typeof x === 'object') { y = x.y; x = x.x; }
      this.x = x; this.y = y;
    }
    toLogical() { return this; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
    toJSON() { return { x: this.x, y: this.y }; }
  }
  class PhysicalPosition {
    type = 'Physical';
    constructor(x, y) {
      if (typeof x === 'object') { y = x.y; x = x.x; }
      this.x = x; this.y = y;
    }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
    toPhysical() { return this; }
    toJSON() { return { x: this.x, y: this.y }; }
  }
  class Position {
    constructor(position) { this.position = position; }
    toLogical(scale) { return this.position instanceof LogicalPosition ? this.position : this.position.toLogical(scale); }
    toPhysical(scale) { return this.position instanceof PhysicalPosition ? this.position : this.position.toPhysical(scale); }
    toJSON() { return { [this.position.type]: { x: this.position.x, y: this.position.y } }; }
  }
  const dpi = { LogicalSize, PhysicalSize, Size, LogicalPosition, PhysicalPosition, Position };

  // ------------------------------------------------------------------------------------------- event
  on.call(doc, 'kavelo-ipc-event', (ev) => {
    let e;
    try { e = parse(ev.detail); } catch { return; }
    if (!e || !Array.isArray(e.listeners)) return;
    for (const [id, handler] of e.listeners) {
      const f = callbacks.get(handler);
      if (f) try { f({ event: e.event, id, payload: e.payload }); } catch (err) { console.error(err); }
    }
  });
  const toTarget = (t) => t === undefined ? { kind: 'Any' } : typeof t === 'string' ? { kind: 'AnyLabel', label: t } : t;
  async function unlisten(event, eventId, handler) {
    dropCallback(handler);
    return call('event')('unlisten', { event, eventId });
  }
  async function listen(event, handler, options = {}) {
    const name = String(event);
    const cb = transformCallback(handler);
    let eventId;
    try {
      eventId = await call('event')('listen', { event: name, target: toTarget(options.target), handler: cb });
    } catch (e) { dropCallback(cb); throw e; }
    return () => { unlisten(name, eventId, cb).catch(() => {}); };
  }
  async function once(event, handler, options = {}) {
    const un = await listen(event, (e) => { un(); handler(e); }, options);
    return un;
  }
  const emit = async (event, payload) => call('event')('emit', { event: String(event), payload });
  const emitTo = async (target, event, payload) =>
    call('event')('emit_to', { target: toTarget(target), event: String(event), payload });
  const event = { listen, once, emit, emitTo };

  // ------------------------------------------------------------------------------------------- image
  const bytes = (b) => Array.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b);
  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await call('image')('new', { rgba: bytes(rgba), width, height }));
    }
    static async fromBytes(b) { return new Image(await call('image')('from_bytes', { bytes: bytes(b) })); }
    static async fromPath(path) { return new Image(await call('image')('from_path', { path: String(path) })); }
    async rgba() { return new Uint8Array(await call('image')('rgba', { rid: this.rid })); }
    async size() { return call('image')('size', { rid: this.rid }); }
  }
  // An image as commands take it: its id, a path, or its encoded bytes.
  function transformImage(image) {
    if (image === null || image === undefined) return null;
    if (typeof image === 'string') return image;
    if (image instanceof Image) return image.rid;
    return bytes(image);
  }
  const image = { Image, transformImage };

  // ------------------------------------------------------------------------------------------- menu
  const menuCall = call('menu');
  const ref = (item) => [item.rid, item.kind];
  function itemOptions(options) {
    const o = { ...options };
    if (o.items) o.items = o.items.map((i) => i instanceof MenuItemBase ? ref(i) : itemOptions(i));
    if ('icon' in o) o.icon = transformImage(o.icon);
    if (typeof o.action === 'function') o.handler = new Channel(o.action);
    delete o.action;
    return o;
  }
  class MenuItemBase extends Resource {
    #id; #kind;
    constructor(rid, id, kind) { super(rid); this.#id = id; this.#kind = kind; }
    get id() { return this.#id; }
    get kind() { return this.#kind; }
    static async _make(Cls, kind, options = {}) {
      const [rid, id] = await menuCall('new', { kind, options: itemOptions(options) });
      return new Cls(rid, id, kind);
    }
  }
  const fromRef = ([rid, kind]) => {
    const Cls = { Menu, Submenu, MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem }[kind];
    return new Cls(rid, '', kind);
  };
  const textual = {
    async text() { return menuCall('text', { rid: this.rid, kind: this.kind }); },
    async setText(text) { return menuCall('set_text', { rid: this.rid, kind: this.kind, text }); },
  };
  const enabling = {
    async isEnabled() { return menuCall('is_enabled', { rid: this.rid, kind: this.kind }); },
    async setEnabled(enabled) { return menuCall('set_enabled', { rid: this.rid, kind: this.kind, enabled }); },
  };
  const accelerating = {
    async setAccelerator(accelerator) { return menuCall('set_accelerator', { rid: this.rid, kind: this.kind, accelerator }); },
  };
  const container = {
    async append(items) { return menuCall('append', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i instanceof MenuItemBase ? ref(i) : itemOptions(i)) }); },
    async prepend(items) { return menuCall('prepend', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i instanceof MenuItemBase ? ref(i) : itemOptions(i)) }); },
    async insert(items, position) { return menuCall('insert', { rid: this.rid, kind: this.kind, items: [].concat(items).map((i) => i instanceof MenuItemBase ? ref(i) : itemOptions(i)), position }); },
    async remove(item) { return menuCall('remove', { rid: this.rid, kind: this.kind, item: ref(item) }); },
    async removeAt(position) { const r = await menuCall('remove_at', { rid: this.rid, kind: this.kind, position }); return r ? fromRef(r) : null; },
    async items() { return (await menuCall('items', { rid: this.rid, kind: this.kind })).map(fromRef); },
    async get(id) { const r = await menuCall('get', { rid: this.rid, kind: this.kind, id }); return r ? fromRef(r) : null; },
    async popup(at, win) {
      const pos = at ? (at instanceof Position ? at : new Position(at)) : null;
      return menuCall('popup', { rid: this.rid, kind: this.kind, window: win ? win.label : null, at: pos });
    },
  };
  class Menu extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(Menu, 'Menu', options); }
    static async default() { const [rid, id] = await menuCall('create_default'); return new Menu(rid, id, 'Menu'); }
    async setAsAppMenu() { const r = await menuCall('set_as_app_menu', { rid: this.rid, kind: this.kind }); return r ? new Menu(r[0], r[1], 'Menu') : null; }
    async setAsWindowMenu(win) { const r = await menuCall('set_as_window_menu', { rid: this.rid, kind: this.kind, window: win ? win.label : null }); return r ? new Menu(r[0], r[1], 'Menu') : null; }
  }
  class Submenu extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(Submenu, 'Submenu', options); }
    async setAsWindowsMenuForNSApp() { return menuCall('set_as_windows_menu_for_nsapp', { rid: this.rid, kind: this.kind }); }
    async setAsHelpMenuForNSApp() { return menuCall('set_as_help_menu_for_nsapp', { rid: this.rid, kind: this.kind }); }
  }
  class MenuItem extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(MenuItem, 'MenuItem', options); }
  }
  class CheckMenuItem extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(CheckMenuItem, 'Check', options); }
    async isChecked() { return menuCall('is_checked', { rid: this.rid, kind: this.kind }); }
    async setChecked(checked) { return menuCall('set_checked', { rid: this.rid, kind: this.kind, checked }); }
  }
  class IconMenuItem extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(IconMenuItem, 'Icon', options); }
    async setIcon(icon) { return menuCall('set_icon', { rid: this.rid, kind: this.kind, icon: transformImage(icon) }); }
  }
  class PredefinedMenuItem extends MenuItemBase {
    static async new(options) { return MenuItemBase._make(PredefinedMenuItem, 'Predefined', options); }
  }
  Object.assign(Menu.prototype, container);
  Object.assign(Submenu.prototype, container, textual, enabling);
  for (const C of [MenuItem, CheckMenuItem, IconMenuItem]) Object.assign(C.prototype, textual, enabling, accelerating);
  Object.assign(PredefinedMenuItem.prototype, textual);
  const menu = { Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem };

  // ------------------------------------------------------------------------------------------- path
  const pathCall = call('path');
  const BaseDirectory = {
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  };
  const dir = (d) => () => pathCall('resolve_directory', { directory: d });
  const path = {
    BaseDirectory,
    audioDir: dir(1), cacheDir: dir(2), configDir: dir(3), dataDir: dir(4), localDataDir: dir(5),
    documentDir: dir(6), downloadDir: dir(7), pictureDir: dir(8), publicDir: dir(9), videoDir: dir(10),
    resourceDir: dir(11), tempDir: dir(12), appConfigDir: dir(13), appDataDir: dir(14), appLocalDataDir: dir(15),
    appCacheDir: dir(16), appLogDir: dir(17), desktopDir: dir(18), executableDir: dir(19), fontDir: dir(20),
    homeDir: dir(21), runtimeDir: dir(22), templateDir: dir(23),
    resolveResource: (p) => pathCall('resolve_directory', { directory: 11, path: p }),
    sep: () => META.sep,
    delimiter: () => META.delimiter,
    resolve: (...paths) => pathCall('resolve', { paths }),
    normalize: (p) => pathCall('normalize', { path: p }),
    join: (...paths) => pathCall('join', { paths }),
    dirname: (p) => pathCall('dirname', { path: p }),
    extname: (p) => pathCall('extname', { path: p }),
    basename: (p, ext) => pathCall('basename', { path: p, ext }),
    isAbsolute: (p) => pathCall('is_absolute', { path: p }),
  };

  // ------------------------------------------------------------------------------------------- tray
  const trayCall = call('tray');
  class TrayIcon extends Resource {
    #id;
    constructor(rid, id) { super(rid); this.#id = id; }
    get id() { return this.#id; }
    static async new(options = {}) {
      const o = { ...options };
      const handler = new Channel((e) => { if (typeof options.action === 'function') options.action(e); });
      delete o.action;
      if (o.menu) o.menu = ref(o.menu);
      if ('icon' in o) o.icon = transformImage(o.icon);
      const [rid, id] = await trayCall('new', { options: o, handler });
      return new TrayIcon(rid, id);
    }
    static async getById(id) { const rid = await trayCall('get_by_id', { id }); return rid === null ? null : new TrayIcon(rid, id); }
    static async removeById(id) { return trayCall('remove_by_id', { id }); }
    async setIcon(icon) { return trayCall('set_icon', { rid: this.rid, icon: transformImage(icon) }); }
    async setMenu(m) { return trayCall('set_menu', { rid: this.rid, menu: m ? ref(m) : null }); }
    async setTooltip(tooltip) { return trayCall('set_tooltip', { rid: this.rid, tooltip }); }
    async setTitle(title) { return trayCall('set_title', { rid: this.rid, title }); }
    async setVisible(visible) { return trayCall('set_visible', { rid: this.rid, visible }); }
    async setTempDirPath(p) { return trayCall('set_temp_dir_path', { rid: this.rid, path: p }); }
    async setIconAsTemplate(asTemplate) { return trayCall('set_icon_as_template', { rid: this.rid, asTemplate }); }
    async setIconWithAsTemplate(icon, asTemplate) { return trayCall('set_icon_with_as_template', { rid: this.rid, icon: transformImage(icon), asTemplate }); }
    async setShowMenuOnLeftClick(onLeft) { return trayCall('set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
  }
  const tray = { TrayIcon };

  // ------------------------------------------------------------------------------------------- window
  const windowCall = call('window');
  const monitor = (m) => m && {
    name: m.name, scaleFactor: m.scaleFactor, size: new PhysicalSize(m.size), position: new PhysicalPosition(m.position),
    workArea: { position: new PhysicalPosition(m.workArea.position), size: new PhysicalSize(m.workArea.size) },
  };
  const targetListener = (kind) => ({
    async listen(name, handler) { return listen(name, handler, { target: { kind, label: this.label } }); },
    async once(name, handler) { return once(name, handler, { target: { kind, label: this.label } }); },
    async emit(name, payload) { return emit(name, payload); },
    async emitTo(target, name, payload) { return emitTo(target, name, payload); },
  });
  class Window {
    constructor(label) { this.label = label; }
    static getCurrent() { return new Window(META.label); }
    static async getAll() {
      const labels = internals.windows || await windowCall('get_all_windows');
      return labels.map((l) => new Window(l));
    }
    static async getByLabel(label) { return (await Window.getAll()).find((w) => w.label === label) || null; }
    async scaleFactor() { return windowCall('scale_factor', { label: this.label }); }
    async innerPosition() { return new PhysicalPosition(await windowCall('inner_position', { label: this.label })); }
    async outerPosition() { return new PhysicalPosition(await windowCall('outer_position', { label: this.label })); }
    async innerSize() { return new PhysicalSize(await windowCall('inner_size', { label: this.label })); }
    async outerSize() { return new PhysicalSize(await windowCall('outer_size', { label: this.label })); }
    async currentMonitor() { return monitor(await windowCall('current_monitor', { label: this.label })); }
    async activityName() { return windowCall('activity_name', { label: this.label }); }
    async sceneIdentifier() { return windowCall('scene_identifier', { label: this.label }); }
    async title() { return windowCall('title', { label: this.label }); }
    async theme() { return windowCall('theme', { label: this.label }); }
    async close() { return windowCall('close', { label: this.label }); }
    async minimize() { return windowCall('minimize', { label: this.label }); }
    async startDragging() { return windowCall('start_dragging', { label: this.label }); }
    async toggleMaximize() { return windowCall('toggle_maximize', { label: this.label }); }
    async internalToggleMaximize() { return windowCall('internal_toggle_maximize', { label: this.label }); }
    async setFullscreen(value) { return windowCall('set_fullscreen', { label: this.label, value: !!value }); }
  }
  for (const [fn, cmd] of [['isFullscreen', 'is_fullscreen'], ['isMinimized', 'is_minimized'], ['isMaximized', 'is_maximized'],
    ['isFocused', 'is_focused'], ['isDecorated', 'is_decorated'], ['isResizable', 'is_resizable'],
    ['isMaximizable', 'is_maximizable'], ['isMinimizable', 'is_minimizable'], ['isClosable', 'is_closable'],
    ['isVisible', 'is_visible'], ['isEnabled', 'is_enabled'], ['isAlwaysOnTop', 'is_always_on_top']])
    Window.prototype[fn] = function () { return windowCall(cmd, { label: this.label }); };
  Object.assign(Window.prototype, targetListener('Window'));
  const window_ = {
    Window,
    getCurrentWindow: () => Window.getCurrent(),
    getAllWindows: () => Window.getAll(),
    availableMonitors: async () => (await windowCall('available_monitors')).map(monitor),
    currentMonitor: async () => monitor(await windowCall('current_monitor')),
    primaryMonitor: async () => monitor(await windowCall('primary_monitor')),
    monitorFromPoint: async (x, y) => monitor(await windowCall('monitor_from_point', { x, y })),
    cursorPosition: async () => new PhysicalPosition(await windowCall('cursor_position')),
  };

  // ------------------------------------------------------------------------------------------- webview
  const webviewCall = call('webview');
  class Webview {
    constructor(win, label) { this.window = win; this.label = label; }
    static getCurrent() { return new Webview(Window.getCurrent(), META.label); }
    static async getAll() {
      return (await webviewCall('get_all_webviews')).map((w) => new Webview(new Window(w.windowLabel), w.label));
    }
    static async getByLabel(label) { return (await Webview.getAll()).find((w) => w.label === label) || null; }
    async position() { return new PhysicalPosition(await webviewCall('webview_position', { label: this.label })); }
    async size() { return new PhysicalSize(await webviewCall('webview_size', { label: this.label })); }
    async toggleDevtools() { return webviewCall('internal_toggle_devtools', { label: this.label }); }
  }
  Object.assign(Webview.prototype, targetListener('Webview'));
  const webview = {
    Webview,
    getCurrentWebview: () => Webview.getCurrent(),
    getAllWebviews: () => Webview.getAll(),
  };
  // A window with its one web view of the same label.
  class WebviewWindow extends Window {
    static getCurrent() { return new WebviewWindow(META.label); }
    static async getAll() { return (await windowCall('get_all_windows')).map((l) => new WebviewWindow(l)); }
    static async getByLabel(label) { return (await WebviewWindow.getAll()).find((w) => w.label === label) || null; }
    get window() { return this; }
    async position() { return new PhysicalPosition(await webviewCall('webview_position', { label: this.label })); }
    async size() { return new PhysicalSize(await webviewCall('webview_size', { label: this.label })); }
  }
  Object.assign(WebviewWindow.prototype, targetListener('WebviewWindow'));
  const webviewWindow = {
    WebviewWindow,
    getCurrentWebviewWindow: () => WebviewWindow.getCurrent(),
    getAllWebviewWindows: () => WebviewWindow.getAll(),
  };

  // ------------------------------------------------------------------------------------------- app
  const appCall = call('app');
  const app = {
    getName: () => appCall('name'),
    getVersion: () => appCall('version'),
    getFrameworkVersion: () => appCall('framework_version'),
    getIdentifier: () => appCall('identifier'),
    getBundleType: () => appCall('bundle_type'),
    supportsMultipleWindows: () => appCall('supports_multiple_windows'),
    async onBackButtonPress(handler) {
      const channel = new Channel(handler);
      await appCall('register_listener', { event: 'back-button', handler: channel });
      return { unregister: () => appCall('remove_listener', { event: 'back-button', channelId: channel.id }) };
    },
  };

  // ------------------------------------------------------------------------------------------- mocks
  // For a page's own tests: its calls answered by a function of its own, and windows that seem to exist.
  const mocks = {
    mockIPC(cb) { internals.invoke = async (cmd, args) => cb(cmd, args); },
    mockWindows(current, ...others) { internals.windows = [current, ...others]; META.label = current; },
    clearMocks() { internals.invoke = send_call; internals.windows = null; },
  };

  const api = { app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: window_ };
  if (LOADED.has('deep-link')) api.deepLink = {
    getCurrent: () => call('deep-link')('get_current'),
    onOpenUrl: (fn) => listen('deep-link://new-url', (e) => fn(e.payload)),
  };
  if (LOADED.has('opener')) api.opener = { openUrl: (url) => call('opener')('open_url', { url: String(url) }) };
  if (LOADED.has('dialog')) api.dialog = {
    open: (options) => call('dialog')('open', { options: options || {} }),
    message: (message, options) => call('dialog')('message', { message: String(message), options: options || {} }),
    ask: (message, options) => call('dialog')('ask', { message: String(message), options: options || {} }),
    confirm: (message, options) => call('dialog')('confirm', { message: String(message), options: options || {} }),
  };
  if (LOADED.has('process')) api.process = {
    exit: (code) => call('process')('exit', { code: code | 0 }),
    relaunch: () => call('process')('restart'),
  };
  if (LOADED.has('updater')) api.updater = { check: () => call('updater')('check') };
  if (LOADED.has('global-shortcut')) api.globalShortcut = {
    register: (shortcut) => call('global-shortcut')('register', { shortcut: String(shortcut) }),
    unregister: (shortcut) => call('global-shortcut')('unregister', { shortcut: String(shortcut) }),
    isRegistered: (shortcut) => call('global-shortcut')('is_registered', { shortcut: String(shortcut) }),
  };
  const freeze = (o) => {
    for (const v of Object.values(o)) if (v && typeof v === 'object' && !Object.isFrozen(v)) freeze(v);
    return Object.freeze(o);
  };
  Object.defineProperty(window, '__KAVELO_BRIDGE__', { value: freeze(api), enumerable: false, configurable: false, writable: false });
  // Elements marked as drag regions move the window; a double click toggles maximising.
  on.call(doc, 'mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-kavelo-drag-region]')) return;
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(() => {});
    else invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
})();
)js";
}

}  // namespace kavelo::webview
