// Which GL renderer the windows' display has, to tell a GPU from a rasteriser that draws on the CPU. Kept apart
// from the rest of the backend: the EGL and X11 headers define macros (None, Status, Bool) that nothing else
// should see.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {

bool software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Names of the renderers themselves, never of a compiler: a GPU driver may name LLVM too (radeonsi does).
  static constexpr std::array<std::string_view, 6> kSoftware{"llvmpipe", "softpipe", "software rasterizer",
                                                             "swiftshader", "basic render driver", "software renderer"};
  return std::ranges::any_of(kSoftware, [&](std::string_view name) { return lower.contains(name); });
}

namespace {

// GL_RENDERER of an OpenGL ES context on GDK's display. EGL displays are shared per native display, and the
// web view opens the same one, so this one is not terminated (that would end it for the web view too); only
// the context and surface made here are let go.
std::string read_gl_renderer() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk) return {};
  EGLenum platform = 0;
  void* native = nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk)) {
    platform = EGL_PLATFORM_X11_KHR;
    native = gdk_x11_display_get_xdisplay(gdk);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk)) {
    platform = EGL_PLATFORM_WAYLAND_KHR;
    native = gdk_wayland_display_get_wl_display(gdk);
  }
#endif
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!native || !client || !std::string_view(client).contains("EGL_EXT_platform_base") || !get_display) return {};
  EGLDisplay display = get_display(platform, native, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_ES_API))
    return {};
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  const bool surfaceless = extensions && std::string_view(extensions).contains("EGL_KHR_surfaceless_context");
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglChooseConfig(display, config_wanted, &config, 1, &configs) || configs < 1) return {};
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
  if (context == EGL_NO_CONTEXT) return {};
  EGLSurface surface = EGL_NO_SURFACE;
  if (!surfaceless) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
  }
  std::string renderer;
  if ((surfaceless || surface != EGL_NO_SURFACE) && eglMakeCurrent(display, surface, surface, context)) {
    using GetString = const unsigned char* (*)(unsigned);
    constexpr unsigned kGlRenderer = 0x1F01;
    if (auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString")))
      if (const unsigned char* r = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(r);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

const std::string& display_gl_renderer() {
  // Read on a thread of its own, which has no GL context current before and none after, so that no context
  // of the main thread's is touched. The main thread waits and makes no display calls meanwhile.
  static const std::string renderer = [] {
    std::string r;
    std::thread([&r] { r = read_gl_renderer(); }).join();
    return r;
  }();
  return renderer;
}

}  // namespace kavelo::webview
