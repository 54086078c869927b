#include "app_context.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <map>
#include <memory>
#include <sstream>

namespace context {
namespace {

std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return "<invalid>";
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

bool is_semantic_version(std::string_view v) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return parts == 2;
    start = dot + 1;
  }
}

TEST(AppContext, BuiltOnceAndShared) {
  EXPECT_EQ(&app_context(), &app_context());
  EXPECT_EQ(app_context().assets, &embedded_asset_table());
}

TEST(AppContext, PackageVersionIsTheConfiguredSemanticVersion) {
  const AppContext& ctx = app_context();
  EXPECT_TRUE(is_semantic_version(ctx.config.version)) << ctx.config.version;
  EXPECT_EQ(ctx.package.version, ctx.config.version);
}

TEST(AppContext, EveryWindowPageIsEmbedded) {
  ASSERT_FALSE(app_context().config.windows.empty());
  for (const WindowConfiguration& w : app_context().config.windows)
    EXPECT_TRUE(get_asset("/" + w.page)) << w.label << ": " << w.page;
}

TEST(AppContext, Updater) {
  const UpdaterConfiguration& u = app_context().config.updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  const std::string_view endpoint = u.endpoints[0];
  ASSERT_TRUE(endpoint.starts_with("https://")) << endpoint;
  const std::string_view rest = endpoint.substr(8);
  const std::string_view host = rest.substr(0, rest.find('/'));
  EXPECT_TRUE(host.ends_with(":8443")) << endpoint;
  EXPECT_GT(host.size(), 5u);
  EXPECT_EQ(rest.substr(host.size()), "/v1/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(u.windows_install_mode, "passive");

  // The key is the base64 text of a minisign public-key file: a comment line, then the base64 of
  // "Ed", an 8-byte key id and the 32-byte Ed25519 key.
  ASSERT_EQ(u.public_key.size(), 152u);
  const std::string file = base64_decode(u.public_key);
  std::istringstream lines(file);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  const std::string raw = base64_decode(key);
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(AppContext, DefaultIconIsTheDecodedPng) {
  const Icon& icon = app_context().default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int transparent = 0, partial = 0, opaque = 0;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    const auto a = icon.rgba[i];
    transparent += a == 0;
    partial += a > 0 && a < 255;
    opaque += a == 255;
  }
  EXPECT_GT(transparent, 0);
  EXPECT_GT(partial, 0);
  EXPECT_GT(opaque, 0);

  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load(VIRELO_CONTEXT_SOURCE_DIR "/icons/32x32.png", &w, &h, &channels, 4), &stbi_image_free);
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), pixels.get()));
}

// Directive name -> its sources.
std::map<std::string, std::string> directives(std::string_view policy) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(policy)};
  std::string part;
  while (std::getline(in, part, ';')) {
    std::istringstream words(part);
    std::string name, rest, word;
    words >> name;
    while (words >> word) rest += " " + word;
    if (!name.empty()) out[name] = rest + " ";
  }
  return out;
}

TEST(AppContext, ContentSecurityPolicyAllowsNothingRemote) {
  EXPECT_EQ(app_context().config.content_security_policy, kContentSecurityPolicy);
  const auto d = directives(kContentSecurityPolicy);
  for (const auto& [name, sources] : d) {
    for (std::string_view remote : {"http:", "https:", "ws:", "wss:", "*", "://"}) {
      EXPECT_EQ(sources.find(remote), std::string::npos) << name << " allows " << remote;
    }
  }
  ASSERT_TRUE(d.contains("default-src"));
  EXPECT_NE(d.at("default-src").find(" 'self' "), std::string::npos);
  ASSERT_TRUE(d.contains("script-src"));
  EXPECT_NE(d.at("script-src").find(" virelo-app: "), std::string::npos);
  EXPECT_EQ(d.at("script-src").find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(d.at("script-src").find("'unsafe-eval'"), std::string::npos);
  EXPECT_EQ(d.at("script-src").find("data:"), std::string::npos);
  EXPECT_EQ(d.at("script-src").find("blob:"), std::string::npos);
  ASSERT_TRUE(d.contains("img-src"));
  EXPECT_NE(d.at("img-src").find(" data: "), std::string::npos);
  EXPECT_NE(d.at("img-src").find(" blob: "), std::string::npos);
  ASSERT_TRUE(d.contains("worker-src"));
  EXPECT_NE(d.at("worker-src").find(" blob: "), std::string::npos);
  EXPECT_EQ(d.at("object-src"), " 'none' ");
}

}  // namespace
}  // namespace context
