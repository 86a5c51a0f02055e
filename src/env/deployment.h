#pragma once

// The service hosts of the built-in profiles. They are deployment values: a
// deployment replaces them here (and nowhere else); the checks compare
// against the two hosts named below.

#include <string_view>

namespace velmora::env::deployment {

inline constexpr std::string_view production_login_page = "https://login.velmora.example/login/index.html#/";
inline constexpr std::string_view test_login_page = "https://login-test.velmora.example/login/index.html#/";
inline constexpr std::string_view account_service = "https://account.velmora.example";
inline constexpr std::string_view production_service = "https://api.velmora.example";
inline constexpr std::string_view test_service = "https://api-test.velmora.example";
inline constexpr std::string_view feedback_service = "https://feedback.velmora.example";
inline constexpr std::string_view test_feedback_service = "https://feedback-test.velmora.example";
inline constexpr std::string_view production_error_dsn =
    "https://5c0d7e1a9b3f4c2d8e6a1b0f9c7d3e2a@errors.velmora.example/4";
inline constexpr std::string_view test_error_dsn =
    "https://5c0d7e1a9b3f4c2d8e6a1b0f9c7d3e2a@errors.velmora.example/6";

// Compared by resolve_service_endpoint and resolve_feedback_base_url.
inline constexpr std::string_view production_service_host = "api.velmora.example";

// The speech and application service's development and test hosts: with
// the production host, the hosts the login cookies may travel to.
inline constexpr std::string_view development_service_host = "api-dev.velmora.example";
inline constexpr std::string_view test_service_host = "api-test.velmora.example";
// The registered domain of the service hosts (named in production's refusal
// of a foreign target-language host), and the usage service's production
// domain: the parent of the production (and the maker's test) hosts.
inline constexpr std::string_view registered_service_domain = "velmora.example";
inline constexpr std::string_view production_service_domain = "velmora.example";
inline constexpr std::string_view test_feedback_host = "feedback-test.velmora.example";

// The maker's static page host (service terms, privacy policy) and its
// account registration site with the product's three registration values.
inline constexpr std::string_view static_page_host = "static.velmora.example";
inline constexpr std::string_view registration_site = "https://register.velmora.example";
inline constexpr std::string_view registration_product = "velmora";
inline constexpr std::string_view registration_product_key = "velmora-desktop";
inline constexpr std::string_view registration_home_domain = "velmora.example";

}  // namespace velmora::env::deployment
