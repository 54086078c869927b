/*
 * Checks create_main_tray on a headless shell by reading back from the recording tray host what it
 * was given: icon, tooltip, menu and click callback. The icon is decoded and judged by size,
 * transparency and mean colour, because an image at another size than the window's icon cannot be
 * compared pixel by pixel.
 */
#include "app/shell_adapter.h"

#include <array>
#include <memory>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "app/settings.h"
#include "app/tray.h"
#include "app_context.h"

namespace app {
namespace {

struct Pixels {
  int width = 0, height = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> rgba{nullptr, &stbi_image_free};
};

Pixels decode(const std::vector<std::uint8_t>& png) {
  Pixels p;
  int channels = 0;
  // The final 4 asks for RGBA whatever the file holds, so alpha sits at i * 4 + 3. On failure the
  // pointer is null, which the test asserts on.
  p.rgba.reset(stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &p.width, &p.height, &channels, 4));
  return p;
}

// Mean colour of the opaque pixels, to tell one icon from another at a different size.
std::array<double, 3> opaque_mean(const std::uint8_t* rgba, int pixels) {
  std::array<double, 3> sum{};
  int n = 0;
  for (int i = 0; i < pixels; ++i) {
    if (rgba[i * 4 + 3] != 255) continue;
    for (int c = 0; c < 3; ++c) sum[c] += rgba[i * 4 + c];
    ++n;
  }
  // With no opaque pixel the divisor is 1, giving zeros and not a division by zero.
  for (auto& v : sum) v /= n ? n : 1;
  return sum;
}

TEST(MainTray, CarriesTheApplicationIconAtTheTraysSize) {
  const auto& ctx = context::app_context();
  auto app = shell::Builder().build_headless(ctx);
  std::vector<std::string> clicked;
  TrayMenu menu = build_tray_menu(proxy::ConnectionPhase::idle, std::nullopt, Settings{});
  ASSERT_TRUE(create_main_tray(*app, menu, "Virelo · 未连接", [&](const std::string& id) { clicked.push_back(id); }));

  auto* tray = dynamic_cast<shell::RecordingTrayHost*>(&app->tray());
  ASSERT_NE(tray, nullptr);
  auto png = tray->icon_png("main");
  ASSERT_TRUE(png);
  ASSERT_FALSE(png->empty()) << "the tray icon has no image";
  Pixels image = decode(*png);
  ASSERT_TRUE(image.rgba) << "the tray icon is not a PNG";
  EXPECT_EQ(image.width, 44);
  EXPECT_EQ(image.height, 44);
  // Partly transparent pixels count for neither. With 44 * 44 = 1936 pixels, more than 484 must be
  // opaque.
  int transparent = 0, opaque = 0;
  for (int i = 0; i < 44 * 44; ++i) {
    transparent += image.rgba.get()[i * 4 + 3] == 0;
    opaque += image.rgba.get()[i * 4 + 3] == 255;
  }
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 44 * 44 / 4);

  // The same picture as the window's icon: its opaque pixels have much the same colour.
  auto tray_mean = opaque_mean(image.rgba.get(), 44 * 44);
  auto window_mean = opaque_mean(ctx.default_icon.rgba.data(), ctx.default_icon.width * ctx.default_icon.height);
  // A mean of 120 passes against 140 and fails against 150.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(tray_mean[c], window_mean[c], 24.0) << "channel " << c;

  EXPECT_EQ(tray->tooltip("main"), "Virelo · 未连接");
  ASSERT_TRUE(tray->menu("main"));
  EXPECT_TRUE(tray->menu("main")->find("quit"));
  ASSERT_TRUE(tray->click("main", "quit"));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace app
