/*
 * Answers whether an address belongs to the embedded pages, and builds the updater settings and
 * allowed browser origins once as function-local statics.
 */
#include "manifest/manifest.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kavelo::manifest {

bool is_embedded_page(std::string_view page_url) {
  auto url = parse_url(page_url);
  if (!url) return false;
  return iequals(url->scheme(), kAssetScheme) && url->has_authority() && !url->has_userinfo() &&
         !url->has_port() && iequals(url->encoded_host(), kAssetHost);
}

const UpdaterSettings& updater_settings() {
  static const UpdaterSettings settings{
      .endpoints = {"https://updates.kavelo.example/desktop/latest.json"},  // placeholder host
      // Placeholder: a well-formed minisign public key (key id and key all zero) that no archive verifies against.
      .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFB"
                "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK",
      .configured = false,
  };
  return settings;
}

const std::vector<std::string>& external_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    // Four hosts give eight origins, each host's bare form followed by its www form.
    for (std::string_view host : {kMakerSiteHost, kDocsSiteHost, kAccountSiteHost, kOllamaSiteHost}) {
      out.push_back("https://" + std::string(host));
      out.push_back("https://www." + std::string(host));
    }
    return out;
  }();
  return origins;
}

}  // namespace kavelo::manifest
