// The default window icon built into the program holds the pixels of the application icon's
// 16-pixel image, as an independent PNG decoder (gdk-pixbuf's) reads them from app/icons/.
#include <cstdint>
#include <cstring>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "src/app/app_definition.h"

namespace lm::app {
namespace {

TEST(AppIcon, TheDefaultWindowIconIsTheApplicationIconsSixteenPixelImage) {
  const std::string png = std::string(LM_SOURCE_DIR) + "/app/icons/org.loamstead.app-16.png";
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error != nullptr ? error->message : png);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const platform::RgbaImage icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 1024u);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 16; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(std::memcmp(icon.rgba.data() + y * 64, pixels + y * stride, 64), 0);
  }
  g_object_unref(pixbuf);
}

} // namespace
} // namespace lm::app
