#!/usr/bin/python3
# Draws the Installer window's drop shadow once, as a picture for a nine-slice border image, in both colour
# schemes. A blurred box shadow is drawn anew by the web view on every start, and on a software renderer its
# blur passes cost more than the rest of the first screen together; a picture of the same shadow is one copy.
#
# The web view the app uses (WebKitGTK) draws the shadow of a box of the window's size and corner radius (as
# the first start's fixed window gives it) on white. As the shadow has one colour, each pixel's darkening gives
# its opacity, and the picture holds that colour with that opacity (8 bits each, so it lays over any
# background within half a step of the drawn shadow). Its four corners and a one-pixel cut through each edge
# are put together as the style sheet cuts it: 2 x SLICE pixels at each side (SLICE outside the box, the
# shadow's reach; SLICE inside it, the corner's) and one pixel of straight edge between them. Needs an X
# display, Debian's python3-gi, gir1.2-webkit2-4.1 and imagemagick; run it after changing the shadow or the
# radius:
#
#   xvfb-run -a -s "-screen 0 1400x1000x24" scripts/window-shadow.py
import os
import struct
import subprocess
import sys
import zlib

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# Must match --r-lg and --shadow in src/styles/tokens.css, and the slice in src/styles/app.css.
RADIUS = 16
SLICE = 96
SHADOWS = {
    'light': ('0 1px 2px rgb(19 17 14 / 6%), 0 12px 40px rgb(19 17 14 / 10%)', (19, 17, 14)),
    'dark': ('0 1px 2px rgb(0 0 0 / 40%), 0 16px 48px rgb(0 0 0 / 45%)', (0, 0, 0)),
}
# The window's box: the first start's 1040 x 720 window less the stage's 12-pixel margin.
BOX_W, BOX_H = 1016, 696
SHOT_W, SHOT_H = BOX_W + 2 * SLICE, BOX_H + 2 * SLICE
SIDE = 4 * SLICE + 1
HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    rows = b''.join(b'\0' + rgba[y * 4 * width:(y + 1) * 4 * width] for y in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))


def shoot(css):
    """The shadow drawn by the web view on white, as SHOT_W x SHOT_H red values."""
    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.move(0, 0)
    window.set_default_size(SHOT_W, SHOT_H)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()
    html = (f'<body style="margin:0;background:#fff"><div style="position:absolute;left:{SLICE}px;top:{SLICE}px;'
            f'width:{BOX_W}px;height:{BOX_H}px;border-radius:{RADIUS}px;box-shadow:{css}"></div></body>')
    loop = GLib.MainLoop()

    def loaded(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            # Give the view time to paint and the X server to show it.
            GLib.timeout_add(1500, loop.quit)

    view.connect('load-changed', loaded)
    view.load_html(html, 'about:blank')
    loop.run()
    raw = subprocess.run(['import', '-window', 'root', '-crop', f'{SHOT_W}x{SHOT_H}+0+0', '-depth', '8', 'rgb:-'],
                         check=True, capture_output=True).stdout
    window.destroy()
    return raw[0::3]


def main():
    for mode, (css, rgb) in SHADOWS.items():
        red = shoot(css)
        if len(red) != SHOT_W * SHOT_H:
            sys.exit(f'short screenshot for {mode}: {len(red)} pixels')
        out = bytearray(SIDE * SIDE * 4)
        # The box itself stays white (a shadow is not drawn under its box), so the picture is clear there but
        # for the rounded corners, where the shadow shows as it does beside the window.
        def source(o, size):
            return o if o < 2 * SLICE else size // 2 if o == 2 * SLICE else size - (SIDE - o)

        for oy in range(SIDE):
            for ox in range(SIDE):
                v = red[source(oy, SHOT_H) * SHOT_W + source(ox, SHOT_W)]
                alpha = min(255, round(255 * (255 - v) / (255 - rgb[0])))
                i = oy * SIDE + ox
                out[4 * i:4 * i + 4] = bytes((*rgb, alpha))
        path = os.path.join(HERE, '..', 'src', 'styles', f'window-shadow-{mode}.png')
        with open(path, 'wb') as f:
            f.write(png(SIDE, SIDE, bytes(out)))
        print(os.path.normpath(path))


main()
