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
inline constexpr std::string_view test_feedback_host = "feedback-test.velmora.example";

}  // namespace velmora::env::deployment
