// The reporter both variants share (extension-legacy.js.in for GNOME Shell
// 43-44, extension-module.js.in for 45 and later are built around it). It
// needs Gio, GLib and the shell's Main module under those names.
//
// On the shell's own session-bus connection it owns BUS_NAME and exports an
// object that tells which window the keyboard goes to, as a signal on each
// change and through a method. The name is owned on the connection that owns
// org.gnome.Shell, so a reader can check that the shell itself answers.
//
// "state" is "window" while keys reach the focused window; "overview" while
// the overview is open; "shell" while the shell holds the keyboard (a modal
// dialog, a menu, the lock screen: each takes it through a stage grab and
// leaves Mutter's focus window as it was); "none" when no window has the
// focus. The window's fields are those of the focus window even when the
// state is not "window".

const BUS_NAME = 'io.github.korvanteth.ShellFocus1';
const OBJECT_PATH = '/io/github/korvanteth/ShellFocus1';
const INTERFACE_XML = `<node>
  <interface name="io.github.korvanteth.ShellFocus1">
    <method name="GetFocus">
      <arg type="s" name="state" direction="out"/>
      <arg type="s" name="sandboxed_app_id" direction="out"/>
      <arg type="s" name="wm_class" direction="out"/>
      <arg type="s" name="wm_class_instance" direction="out"/>
      <arg type="b" name="wayland" direction="out"/>
      <arg type="u" name="pid" direction="out"/>
    </method>
    <signal name="FocusChanged">
      <arg type="s" name="state"/>
      <arg type="s" name="sandboxed_app_id"/>
      <arg type="s" name="wm_class"/>
      <arg type="s" name="wm_class_instance"/>
      <arg type="b" name="wayland"/>
      <arg type="u" name="pid"/>
    </signal>
  </interface>
</node>`;

class FocusReporter {
    enable() {
        this._last = null;
        this._handlers = [];
        this._idleId = 0;
        this._impl = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        // The object is there before the name, so whoever sees the name finds it.
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        const update = () => this._changed();
        this._connect(global.display, 'notify::focus-window', update);
        this._connect(global.stage, 'notify::key-focus', update);
        for (const signal of ['showing', 'hiding', 'hidden'])
            this._connect(Main.overview, signal, update);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._update();
    }

    disable() {
        if (this._idleId) {
            GLib.source_remove(this._idleId);
            this._idleId = 0;
        }
        if (this._nameId) {
            Gio.bus_unown_name(this._nameId);
            this._nameId = 0;
        }
        for (const [object, id] of this._handlers)
            object.disconnect(id);
        this._handlers = [];
        if (this._impl) {
            this._impl.unexport();
            this._impl = null;
        }
        this._last = null;
    }

    GetFocus() {
        return this._current();
    }

    _connect(object, signal, handler) {
        this._handlers.push([object, object.connect(signal, handler)]);
    }

    _current() {
        const window = global.display.focus_window;
        let state = 'window';
        if (Main.overview.visible)
            state = 'overview';
        else if (Main.modalCount > 0)
            state = 'shell';
        else if (!window)
            state = 'none';
        if (!window)
            return [state, '', '', '', false, 0];
        const pid = window.get_pid();
        return [
            state,
            window.get_sandboxed_app_id() || '',
            window.get_wm_class() || '',
            window.get_wm_class_instance() || '',
            window.get_client_type() === Meta.WindowClientType.WAYLAND,
            pid > 0 ? pid : 0,
        ];
    }

    // Looked at at once, and once more when the shell has finished what it
    // is doing: the overview says 'hidden' before it lets go of its grab.
    _changed() {
        this._update();
        if (!this._idleId) {
            this._idleId = GLib.idle_add(GLib.PRIORITY_HIGH, () => {
                this._idleId = 0;
                this._update();
                return GLib.SOURCE_REMOVE;
            });
        }
    }

    _update() {
        if (!this._impl)
            return;
        const now = this._current();
        if (this._last && now.every((v, i) => v === this._last[i]))
            return;
        this._last = now;
        this._impl.emit_signal('FocusChanged', new GLib.Variant('(ssssbu)', now));
    }
}
