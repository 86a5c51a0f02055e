/*
 * Follows settings from their sources to the finished configuration: the file parser, the built-in
 * profiles, the choice of profile, the stacking of layers and the calls that return a usable
 * address or key pair. The profile is settled first, since it decides which files are read at all.
 * Then built-in text, files and, for certain keys, process variables are laid over each other.
 * Most tests use EnvFixture, whose sources() copies the variable map, so a test must set its
 * variables before it calls sources().
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "env/deployment.h"
#include "env/env.h"
#include "env_fixture.h"

namespace {

using namespace velmora::env;
using velmora::env::testing::EnvFixture;
namespace deployment = velmora::env::deployment;

TEST(ParseEnvText, FollowsTheFileRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    const char* expected;  // nullptr: the key is absent
  };
  // A line is split at its first "=", both sides are trimmed, and then quotes are stripped from
  // the ends of the value: '"a=b"' gives a=b. Quotes need not pair up, so "'x"" gives x. A "#"
  // starts a comment only at the beginning of a line, after optional blanks. Trimming also covers
  // the ideographic space, which takes three bytes in UTF-8.
  const Case cases[] = {
      {"crlf lines", "A=1\r\nB=2\r\n", "B", "2"},
      {"last line without end", "A=1\nB=2", "B", "2"},
      {"spaces around the first equals", "  KEY  =  '\"a=b\"'  ", "KEY", "a=b"},
      {"quotes stripped without pairing", "K=\"'x\"\"", "K", "x"},
      {"hash inside the value", "K=a#b", "K", "a#b"},
      {"comment after leading spaces", "   # K=1\nJ=2", "K", nullptr},
      {"line without equals", "K\nJ=2", "K", nullptr},
      {"later line wins", "K=1\nK=2", "K", "2"},
      {"export is part of the key", "export K=1", "export K", "1"},
      {"byte-order mark stays in the first key", "\xEF\xBB\xBFK=1", "\xEF\xBB\xBFK", "1"},
      {"no expansion", "K=${OTHER}", "K", "${OTHER}"},
      {"ideographic spaces trimmed", "K=\xE3\x80\x80v\xE3\x80\x80", "K", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLayer layer = parse_env_text(c.text);
    const std::string* value = layer.find(c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      // find() gives a null pointer for an absent key, so this check has to stop the test before
      // the pointer is read.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, c.expected);
    }
  }
}

TEST(BuiltinProfiles, HaveTheShapeAndKeysOfTheTable) {
  for (auto environment : {AppEnvironment::production, AppEnvironment::test, AppEnvironment::development}) {
    SCOPED_TRACE(app_environment_name(environment));
    const std::string_view text = builtin_profile_text(environment);
    // The first line feed must directly follow a carriage return. Text without any line break
    // fails as well, because npos + 1 wraps to 0 and does not equal npos.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    EXPECT_NE(text.find("NIMBRA_FEEDBACK_BASE_URL="), std::string_view::npos);
    EXPECT_NE(text.find("\r\n\r\n#"), std::string_view::npos);
    // No secret is built in, so a signing secret has to come from a file or a process variable.
    EXPECT_EQ(text.find("SECRET"), std::string_view::npos);
    const EnvLayer layer = parse_env_text(text);
    EXPECT_EQ(layer.entries().size(), 10u);
    // Each profile names itself, so reading the name from the finished layers agrees with the
    // profile chosen.
    EXPECT_EQ(*layer.find("NIMBRA_APP_ENV"), app_environment_name(environment));
  }
  const EnvLayer development = parse_env_text(builtin_profile_text(AppEnvironment::development));
  EXPECT_EQ(*development.find("VITE_NIMBRA_SERVER_KEY_ID"), "nimbra_mac_main");
  EXPECT_EQ(*development.find("VITE_SENTRY_DSN"), "");
  EXPECT_EQ(*development.find("NIMBRA_FEEDBACK_BASE_URL"), deployment::test_feedback_service);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ProfileChoice : public EnvFixture {};

TEST_F(ProfileChoice, FollowsVariableThenGeneralFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> cwd_files;
    std::map<std::string, std::string> res_files;
    // nullopt means that the choice must fail with the message below; otherwise the message is not
    // compared.
    std::optional<AppEnvironment> expected;
    const char* message;
  };
  // The process variable is looked at first, trimmed and without regard to case. Among the general
  // files, the directory counts before the file name: ".env" in the resource directory beats
  // ".env.local" in the working directory. A value of blanks lets a lower file decide. The byte
  // \xFF cannot occur in UTF-8, so that variable is passed over and the file's "development" is
  // taken.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, AppEnvironment::production, ""},
      {"variable with spaces and capital", {{"NIMBRA_APP_ENV", " Test "}}, {}, {}, AppEnvironment::test, ""},
      {"unknown name",
       {{"NIMBRA_APP_ENV", "staging"}},
       {},
       {},
       std::nullopt,
       "NIMBRA_APP_ENV 无效：staging，仅支持 development、test、production。"},
      {"empty variable beats the files",
       {{"NIMBRA_APP_ENV", ""}},
       {},
       {{".env", "NIMBRA_APP_ENV=test"}},
       AppEnvironment::production,
       ""},
      {"resource file selects", {}, {}, {{".env", "NIMBRA_APP_ENV=test"}}, AppEnvironment::test, ""},
      {"resource files come after the working directory's",
       {},
       {{".env.local", "NIMBRA_APP_ENV=test"}},
       {{".env", "NIMBRA_APP_ENV=development"}},
       AppEnvironment::development,
       ""},
      {"blank resource value does not hide a lower one",
       {},
       {},
       {{".env", "NIMBRA_APP_ENV=test"}, {".env.local", "NIMBRA_APP_ENV=  "}},
       AppEnvironment::test,
       ""},
      {"profile files play no part", {}, {}, {{".env.test", "NIMBRA_APP_ENV=test"}}, AppEnvironment::production, ""},
      {"working directory alone never leaves production",
       {},
       {{".env", "NIMBRA_APP_ENV=test"}},
       {},
       AppEnvironment::production,
       ""},
      {"invalid UTF-8 variable counts as unset",
       {{"NIMBRA_APP_ENV", "\xFFtest"}},
       {},
       {{".env", "NIMBRA_APP_ENV=development"}},
       AppEnvironment::development,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs empty directories, since a file left by an earlier row could select the
    // profile.
    std::filesystem::remove_all(cwd());
    std::filesystem::remove_all(res());
    std::filesystem::create_directories(cwd());
    std::filesystem::create_directories(res());
    for (const auto& [name, content] : c.cwd_files) write(cwd() / name, content);
    for (const auto& [name, content] : c.res_files) write(res() / name, content);
    // Replaces the whole map, so no variable of the previous row remains.
    variables_ = c.variables;
    auto chosen = app_environment(sources());
    if (c.expected) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
      EXPECT_EQ(chosen.value(), *c.expected);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().message, c.message);
      // An unknown name must stop the later steps too, and not fall back to production unnoticed.
      EXPECT_FALSE(load_app_env(sources()).has_value());
      EXPECT_FALSE(server_config(sources()).has_value());
    }
  }
}

class Layers : public EnvFixture {};

TEST_F(Layers, BuiltinValuesWithoutFilesOrVariables) {
  auto values = load_app_env(sources());
  ASSERT_TRUE(values.has_value());
  // Files that do not exist add no layer, so the built-in one stands alone.
  EXPECT_EQ(values.value().layers().size(), 1u);
  EXPECT_EQ(values.value().value("NIMBRA_SERVER_PROFILE"), "prod");
  auto config = server_config(sources());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config.value(), (ServerConfig{std::string(deployment::production_service), std::nullopt, std::nullopt,
                                          ServerProfile::prod}));
}

TEST_F(Layers, StackInCandidateOrder) {
  // Under this profile .env.production is not a candidate, which is why its value for C must not
  // appear. For B both sources are general files, and the resource directory wins over the working
  // directory.
  variables_["NIMBRA_APP_ENV"] = "test";
  write(cwd() / ".env", "A=cwd-env\nB=cwd-env\nE=x");
  write(cwd() / ".env.test", "A=cwd-profile");
  write(res() / ".env.local", "A=res-local\nB=res-local\nE=");
  write(res() / ".env.test.local", "C=res-profile-local");
  write(res() / ".env.production", "C=wrong-profile");
  auto values = load_app_env(sources());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values.value().value("A"), "cwd-profile");  // a profile file beats every general file
  EXPECT_EQ(values.value().value("B"), "res-local");
  EXPECT_EQ(values.value().value("C"), "res-profile-local");
  EXPECT_EQ(values.value().value("E"), "x");  // blank above never hides
}

TEST_F(Layers, SkipFilesThatAreNotUtf8) {
  variables_["NIMBRA_APP_ENV"] = "test";
  // \xC3 opens a two-byte sequence and "(" cannot continue it, so the text is not valid UTF-8. The
  // file is left out without an error, and the next file still loads.
  write(res() / ".env", "A=\xC3(");
  write(res() / ".env.local", "B=ok");
  auto values = load_app_env(sources());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values.value().value("A"), std::nullopt);
  EXPECT_EQ(values.value().value("B"), "ok");
}

TEST_F(Layers, ProductionNeverReadsTheWorkingDirectory) {
  // A file where the program happens to be started must not redirect the
  // account service or the signing identity of a production start.
  write(cwd() / ".env", "VITE_TARN_URL=https://evil.example\nVITE_NIMBRA_SERVER_SECRET_KEY=planted");
  // The file named after the profile is ignored in the working directory as well, not just the
  // general one.
  write(cwd() / ".env.production", "NIMBRA_SERVER_BASE_URL=https://evil.example");
  EXPECT_EQ(account_service_url(sources()).value(), deployment::account_service);
  EXPECT_EQ(server_config(sources()).value().base_url, deployment::production_service);
  // The secret in the working directory is not picked up and none is built in, so the key pair
  // stays incomplete.
  EXPECT_FALSE(server_signing_keys(sources()).has_value());

  // The same file now takes effect. This shows that the checks above passed because of the profile
  // and not because the file could not be read.
  variables_["NIMBRA_APP_ENV"] = "development";
  EXPECT_EQ(account_service_url(sources()).value(), "https://evil.example");
}

TEST_F(Layers, AreReadAnewAtEveryCall) {
  write(res() / ".env", "VITE_TARN_URL=https://one.example");
  EXPECT_EQ(account_service_url(sources()).value(), "https://one.example");
  // Opening the stream again empties the file first, so the old address is gone; a cached result
  // would still show it.
  write(res() / ".env", "VITE_TARN_URL=https://two.example");
  EXPECT_EQ(account_service_url(sources()).value(), "https://two.example");
}

TEST_F(Layers, LoginPageIsProductionUnlessAFileOrTheVariableNamesAnother) {
  variables_["NIMBRA_APP_ENV"] = "test";
  // The built-in test profile switches the service address, as checked below, but leaves the login
  // page at the production one.
  EXPECT_EQ(login_page_url(sources()).value().href, deployment::production_login_page);
  auto config = server_config(sources());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config.value().base_url, deployment::test_service);
  EXPECT_EQ(config.value().profile, ServerProfile::test);

  // The quotes are written into the file, so an equal address below also shows that the parser
  // removed them.
  write(res() / ".env.test", "NIMBRA_LOGIN_PAGE_URL=\"" + std::string(deployment::test_login_page) + "\"");
  EXPECT_EQ(login_page_url(sources()).value().href, deployment::test_login_page);
  // The variable goes over the file's value and is trimmed like it.
  variables_["NIMBRA_LOGIN_PAGE_URL"] = " https://other.example/login ";
  EXPECT_EQ(login_page_url(sources()).value().host, "other.example");
  // A variable that breaks the HTTPS rule is an error; the valid address in the file is not used
  // in its place.
  variables_["NIMBRA_LOGIN_PAGE_URL"] = "http://other.example/login";
  EXPECT_EQ(login_page_url(sources()).error().message, "NIMBRA_LOGIN_PAGE_URL 必须是完整且不含凭据的 HTTPS 地址。");
}

TEST_F(Layers, ProcessVariablesOverrideOnlyTheirOperationsKeys) {
  variables_["NIMBRA_APP_ENV"] = "test";
  variables_["VITE_TARN_URL"] = "  https://acc.example/  ";
  variables_["NIMBRA_TEST_USER"] = " tester ";
  variables_["VITE_NIMBRA_SERVER_SECRET_KEY"] = "A1h4H9d4J4r8R6v9R9y0T2s2Z0k9N5j3";
  variables_["NIMBRA_FEEDBACK_BASE_URL"] = "https://ignored.example";
  EXPECT_EQ(account_service_url(sources()).value(), "https://acc.example");
  EXPECT_EQ(server_config(sources()).value().test_user, "tester");
  auto keys = server_signing_keys(sources());
  ASSERT_TRUE(keys.has_value());
  // The id comes from the built-in test profile and the secret from the variable, so the two
  // halves of a pair may have different sources.
  EXPECT_EQ(keys.value().key_id, "nimbra_pc_main");
  EXPECT_EQ(keys.value().secret_key, "A1h4H9d4J4r8R6v9R9y0T2s2Z0k9N5j3");
  // The feedback check reads the file layers only.
  EXPECT_EQ(resolve_feedback_base_url(load_app_env(sources()).value()).value(), deployment::feedback_service);

  // A variable of blanks counts as not set and lets the file's value through.
  variables_["VITE_TARN_URL"] = "   ";
  write(res() / ".env", "VITE_TARN_URL=https://file.example");
  EXPECT_EQ(account_service_url(sources()).value(), "https://file.example");
}

TEST_F(Layers, ResolveServiceEndpointAppliesTheCustomAddresses) {
  variables_["NIMBRA_APP_ENV"] = "test";
  // Set for all rows, so that each one shows whether its profile keeps the test user or drops it.
  variables_["NIMBRA_TEST_USER"] = "tester";
  struct Case {
    const char* name;
    bool test_mode;
    const char* server;
    const char* websocket;
    ServerConfig expected;
  };
  const std::string prod_host_url = "https://" + std::string(deployment::production_service_host) + "/";
  // The profile follows from the custom address and not from the configured one: loopback gives
  // local, the production host gives prod, and another HTTPS host gives test. With the production
  // host the test user is dropped without an error, whereas parse_server_config() refuses that
  // combination. With test mode off, the configured service is returned and the two texts are not
  // parsed.
  const Case cases[] = {
      {"local http", true, " http://127.0.0.1:8080/ ", "",
       {"http://127.0.0.1:8080", "tester", std::nullopt, ServerProfile::local}},
      {"production host drops the test user", true, prod_host_url.c_str(), "",
       {"https://" + std::string(deployment::production_service_host), std::nullopt, std::nullopt,
        ServerProfile::prod}},
      {"other https host", true, "https://staging.example", "wss://ws.example/stream?x=1",
       {"https://staging.example", "tester", "wss://ws.example/stream?x=1", ServerProfile::test}},
      {"test mode off ignores everything", false, "not a url", "neither",
       {std::string(deployment::test_service), "tester", std::nullopt, ServerProfile::test}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_service_endpoint(sources(), c.test_mode, c.server, c.websocket);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(resolved.value(), c.expected);
  }
  // The message of the endpoint check comes through unchanged.
  EXPECT_EQ(resolve_service_endpoint(sources(), true, "ftp://x.example", "").error().message,
            "自定义服务地址必须是完整的 HTTP 或 HTTPS 地址。");
  // A wrong profile name fails even with test mode off, because the configuration still has to be
  // loaded.
  variables_["NIMBRA_APP_ENV"] = "nope";
  EXPECT_EQ(resolve_service_endpoint(sources(), false, "", "").error().message,
            "NIMBRA_APP_ENV 无效：nope，仅支持 development、test、production。");
}

TEST(EnvSourcesOfProcess, ReadsTheProcessEnvironmentAndDirectory) {
  ::setenv("NIMBRA_APP_ENV", "Development", 1);
  const EnvSources sources = EnvSources::of_process(std::nullopt);
  EXPECT_EQ(sources.working_dir, std::filesystem::current_path());
  EXPECT_EQ(app_environment(sources).value(), AppEnvironment::development);
  ::unsetenv("NIMBRA_APP_ENV");
  // The same sources object sees that the variable is gone, so it asks the process at each call
  // and holds no copy, unlike the fixture's map.
  EXPECT_EQ(app_environment(sources).value(), AppEnvironment::production);
}

}  // namespace
