// The image plugin: images that pages hold by id, made from RGBA pixels, from encoded bytes or from a file,
// and read back as pixels and size. Menus and tray icons take their icons in the same forms.
#include "platform/webview/plugins.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace kavelo::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An image larger than this on either side is refused before its pixels are made: at most 64 MiB of RGBA
// pixels per image. The largest icons (1024 by 1024 at twice the scale) fit four times over.
constexpr int kMaxSide = 4096;

// Converts a decoded pixbuf into tightly packed RGBA rows. A pixbuf without alpha is first copied
// with an alpha channel added. Passing FALSE for the colour substitution leaves every pixel
// opaque. A pixbuf that already has alpha is only referenced, so the unref at the end balances
// either case.
std::shared_ptr<Image> from_pixbuf(GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  auto img = std::make_shared<Image>();
  img->width = gdk_pixbuf_get_width(rgba);
  img->height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  // The reserve is exact: width times height times 4, the same length that from_rgba demands of
  // page pixels.
  img->rgba.reserve(static_cast<std::size_t>(img->width) * img->height * 4);
  // A row in the pixbuf may be padded past width*4 bytes, so only the pixels of each row are
  // copied. For example, a 3-pixel-wide row with a stride of 16 gives 12 bytes, and 4 padding
  // bytes are skipped.
  for (int y = 0; y < img->height; ++y)
    img->rgba.insert(img->rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                     px + static_cast<std::ptrdiff_t>(y) * stride + img->width * 4);
  // Releases either the extra reference or the alpha-added copy; the caller's pixbuf keeps its own
  // count.
  g_object_unref(rgba);
  return img;
}

// Turns a JSON sequence of numbers into bytes. The first entry that is not an integer from 0 to
// 255 fails the whole list with its type error. An empty sequence gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> byte_list(const json& v) {
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const json& b : v) {
    // The range is checked as a 64-bit value before narrowing, so 256 or -1 is refused rather than
    // wrapped to 0 or 255.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::unexpected(json_type_error(b, "a byte from 0 to 255"));
    out.push_back(static_cast<std::uint8_t>(b.get<int>()));
  }
  return out;
}

// Checks run in a fixed order: the bytes first, then each side from 1 to kMaxSide, then an exact
// length. For example, 2 by 3 needs 24 bytes, so 23 or 25 is refused.
std::expected<std::shared_ptr<Image>, std::string> from_rgba(const json& rgba, const json& width, const json& height) {
  auto bytes = byte_list(rgba);
  if (!bytes) return std::unexpected(bytes.error());
  if (!width.is_number_integer() || !height.is_number_integer() || width.get<std::int64_t>() < 1 ||
      height.get<std::int64_t>() < 1 || width.get<std::int64_t>() > kMaxSide || height.get<std::int64_t>() > kMaxSide)
    return std::unexpected(fmt::format("the size must be from 1 to {} pixels on each side", kMaxSide));
  const auto w = width.get<int>(), h = height.get<int>();
  // Both sides are at most 4096, so the product in size_t cannot overflow.
  if (bytes->size() != static_cast<std::size_t>(w) * h * 4)
    return std::unexpected(fmt::format("{} bytes of pixels do not make an image of {} by {} (it takes {})",
                                       bytes->size(), w, h, static_cast<std::size_t>(w) * h * 4));
  auto img = std::make_shared<Image>();
  img->rgba = std::move(*bytes);
  img->width = w;
  img->height = h;
  return img;
}

// What an image counts for at least: a page cannot hold countless tiny ones.
constexpr std::size_t kImageFloorBytes = 4096;

// The image is charged to the page's budget before it gets an id; a refused charge leaves it
// unstored.
PluginAnswer keep(PluginCall& c, const std::shared_ptr<Image>& img) {
  if (auto charged = charge_image(c, *img); !charged) return c.fail(charged.error());
  return add_resource(c, img);
}

}  // namespace

// g_bytes_new copies the pixels, and the pixbuf holds its own reference to the bytes, so unreffing
// here keeps them alive. The caller owns the returned pixbuf and must unref it.
GdkPixbuf* Image::pixbuf() const {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  return pb;
}

std::expected<std::shared_ptr<Image>, std::string> decode_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The size is known from the header before any pixel is made. What is too large is asked for at 0 by 0,
  // which makes the loader stop with an error there: a smaller size would only scale the image once it was
  // decoded whole.
  bool too_large = false;
  // The handler runs once the header gives the size. Setting 0 by 0 marks the image as too large
  // and makes the later write or close fail.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer p) {
                     if (w <= kMaxSide && h <= kMaxSide) return;
                     *static_cast<bool*>(p) = true;
                     gdk_pixbuf_loader_set_size(l, 0, 0);
                   }),
                   &too_large);
  GError* err = nullptr;
  // When the write fails, err is already set. Close is still needed to finish the loader, so it
  // gets nullptr and the first error is kept.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  else ok = gdk_pixbuf_loader_close(loader, &err);
  // The loader owns this pixbuf. from_pixbuf copies it, and the loader's unref below frees it.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::expected<std::shared_ptr<Image>, std::string> out;
  // Too large is tested first, since the failure that the forced 0-by-0 size causes says less than
  // this message does.
  if (too_large) out = std::unexpected(fmt::format("the image is larger than {} pixels on a side", kMaxSide));
  else if (!pb) out = std::unexpected(fmt::format("the bytes are not an image this platform can read ({})",
                                                   err ? err->message : "no image"));
  else out = from_pixbuf(pb);
  if (err) g_error_free(err);
  g_object_unref(loader);
  return out;
}

// Only embedded callers may read files. The whole file is read into memory and then decoded like
// page-given bytes, with the same size limit.
std::expected<std::shared_ptr<Image>, std::string> read_image_file(const std::string& path, bool embedded) {
  if (!embedded) return std::unexpected(std::string("only the application's own pages may read image files"));
  gchar* data = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &length, &err)) {
    std::string why = err->message;
    g_error_free(err);
    return std::unexpected(why);
  }
  std::string bytes(data, length);
  g_free(data);
  return decode_image(bytes);
}

// Charging is idempotent: an image already bound to a budget returns at once, such as an id passed
// where an image is expected. The cost is never below kImageFloorBytes, so a 1-by-1 image with 4
// bytes of pixels costs 4096.
std::expected<void, std::string> charge_image(const PluginCall& call, Image& image) {
  if (image.budget) return {};
  const std::size_t bound = call.desktop.max_image_bytes_per_page;
  const std::size_t cost = std::max(image.rgba.size(), kImageFloorBytes);
  ImageBudget& budget = *call.caller.image_budget;
  // This is a compare-and-swap loop, since pages may charge at once. A failed exchange reloads
  // held and the test is repeated.
  for (std::size_t held = budget.bytes.load();;) {
    // min keeps the subtraction from wrapping when held already exceeds the bound.
    if (cost > bound - std::min(held, bound))
      return std::unexpected(fmt::format("the images this page holds would take more than {} MiB; close some first",
                                         bound >> 20));
    if (budget.bytes.compare_exchange_weak(held, held + cost)) break;
  }
  // Recording the budget and cost with the image makes a second charge a no-op.
  image.budget = call.caller.image_budget;
  image.charged = cost;
  return {};
}

// A number names an image the caller already holds and is not charged again. A string is a file
// path, an array is encoded bytes, and an object with rgba is raw pixels with its size. Only a
// newly made image is charged.
std::expected<std::shared_ptr<Image>, std::string> image_argument(const PluginCall& call, const json& v) {
  if (v.is_number()) return resource<Image>(call, v);
  std::expected<std::shared_ptr<Image>, std::string> made;
  if (v.is_string()) {
    made = read_image_file(v.get<std::string>(), call.embedded);
  } else if (v.is_array()) {
    auto bytes = byte_list(v);
    if (!bytes) return std::unexpected(bytes.error());
    made = decode_image(std::string(bytes->begin(), bytes->end()));
  } else if (v.is_object() && v.contains("rgba")) {
    made = from_rgba(v["rgba"], v.value("width", json()), v.value("height", json()));
  } else {
    return std::unexpected(json_type_error(v, "an image (an id, a path, bytes or rgba with its size)"));
  }
  if (made)
    if (auto charged = charge_image(call, **made); !charged) return std::unexpected(charged.error());
  return made;
}

// from_path is a Task: the file is read and decoded without the call, and the returned step
// charges and stores the image with it.
PluginModule image_plugin() {
  using enum ArgType;
  return {"image",
          {
              {"from_bytes", CommandKind::AtOnce, {{"bytes", List}},
               [](PluginCall& c) -> PluginAnswer {
                 auto bytes = byte_list(c.arg("bytes"));
                 if (!bytes) return std::unexpected(argument_error(c.command, "bytes", bytes.error()));
                 auto img = decode_image(std::string(bytes->begin(), bytes->end()));
                 if (!img) return c.fail(img.error());
                 return keep(c, *img);
               }},
              {"from_path", CommandKind::Task, {{"path", Text}}, nullptr,
               [](const json& args, bool embedded) -> std::expected<MainThreadStep, std::string> {
                 auto img = read_image_file(args.at("path").get<std::string>(), embedded);
                 if (!img) return std::unexpected(img.error());
                 return [img = *img](PluginCall& c) -> PluginAnswer { return keep(c, img); };
               }},
              {"new", CommandKind::AtOnce, {{"rgba", List}, {"width", Integer}, {"height", Integer}},
               [](PluginCall& c) -> PluginAnswer {
                 auto img = from_rgba(c.arg("rgba"), c.arg("width"), c.arg("height"));
                 if (!img) return c.fail(img.error());
                 return keep(c, *img);
               }},
              {"rgba", CommandKind::AtOnce, {{"rid", Integer}},
               [](PluginCall& c) -> PluginAnswer {
                 auto img = resource<Image>(c, c.arg("rid"));
                 if (!img) return std::unexpected(img.error());
                 // The pixels come back as a flat array of numbers, four per pixel, row by row.
                 return ordered_json((*img)->rgba);
               }},
              {"size", CommandKind::AtOnce, {{"rid", Integer}},
               [](PluginCall& c) -> PluginAnswer {
                 auto img = resource<Image>(c, c.arg("rid"));
                 if (!img) return std::unexpected(img.error());
                 return ordered_json{{"width", (*img)->width}, {"height", (*img)->height}};
               }},
          }};
}

}  // namespace kavelo::webview
