// The login cookie bridge on the headless cookie store: which value wins,
// the order of paths, Secure over http, every deadline stage, channels that
// close without a value, a new login epoch or a lost view mid-read, and the
// write-back with its removal of expired cookies.

#include <gtest/gtest.h>

#include "tests/account/bridge_fixture.h"

namespace velmora::account {
namespace {

using namespace std::chrono_literals;
using shell::CookieFailure;
using shell::WebCookie;

// Seeds a headless cookie jar and the guard's mirror, runs the bridge against them, and compares
// the returned header or the whole error text with what is expected. Reads merge two sources, the
// mirror filled by record_native_cookies and the view's jar filled by put. Writes go to the view
// first and reach the mirror only afterwards. Faults are armed on the jar before the call, or set
// off mid-read by an on_read hook. After a failure the tests also look at what is left behind: the
// lock, the jar's writes and the mirror's records.
class Bridge : public ::testing::Test, public testing::BridgeWorld {};

// Both sources hold sid and the mirror's value is sent. Of the two cookies named a, the one on
// /login covers the request with the longer path, so "root" is dropped as a repeated name. The
// mirrored sid still leads although its path is shorter: path length does not order the mirror
// against the view.
TEST_F(Bridge, TheMirrorWinsOverTheView_TheRequestAddressOverTheBase_LongerPathsFirst) {
  ASSERT_TRUE(guard.record_native_cookies(0, url::parse_url("https://acc.example.test/").value(),
                                          {"sid=native; Path=/"}).has_value());
  jar().put(WebCookie{"sid", "view", ".example.test", "/", false, false});
  jar().put(WebCookie{"a", "root", ".example.test", "/", false, false});
  jar().put(WebCookie{"a", "login", ".example.test", "/login", false, false});
  jar().put(WebCookie{"sec", "1", ".example.test", "/", true, false});
  jar().put(WebCookie{"acc", "1", ".example.test", "/acc", false, false});
  jar().put(WebCookie{"elsewhere", "1", ".other.test", "/", false, false});
  std::size_t count = 0;
  // http: the Secure cookie stays back; /acc does not cover /login.
  auto header = read("http://acc.example.test/login/x", &count);
  ASSERT_TRUE(header.has_value()) << header.error().message;
  // The base address is read second: only its new names are added (sec, over https).
  EXPECT_EQ(header.value(), "sid=native; a=login; sec=1");
  EXPECT_EQ(count, 3u);
  // One read for the request address and one for the base address.
  EXPECT_EQ(jar().reads(), 2);
}

TEST_F(Bridge, TheBaseAddressIsReadOnce_AndNoCookieMeansNoHeader) {
  // Starts at 7 so that the 0 expected below proves the read sets the count even when it finds
  // nothing.
  std::size_t count = 7;
  auto header = read(base, &count);
  ASSERT_TRUE(header.has_value()) << header.error().message;
  // The outer result is a success and the optional inside it is empty: having no cookies is not an
  // error.
  EXPECT_FALSE(header.value().has_value());
  EXPECT_EQ(count, 0u);
  // The request address equals the base, so the second read is left out.
  EXPECT_EQ(jar().reads(), 1);
}

TEST_F(Bridge, WithoutAnyViewTheReadFailsEvenWithMirroredCookies) {
  // This cookie would match the base address, so the failure below comes from the missing view
  // alone.
  ASSERT_TRUE(guard.record_native_cookies(0, url::parse_url(base).value(), {"sid=1"}).has_value());
  ASSERT_TRUE(core.shell.close("main").has_value());
  std::size_t count = 0;
  auto header = read(base, &count);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message, "[webview_missing] 找不到可用的账号 WebView。");
  EXPECT_EQ(count, 0u);
}

// Each row arms one fault and expects the text of the stage it hits. The 5000ms budget keeps the
// deadline out of play; only the held answer gets 80ms, so that it runs out. The cleanup does not
// undo fail_next, so a fault has to be used up by its own row's read.
TEST_F(Bridge, ReadFailuresOfEachStage) {
  struct Case {
    const char* name;
    std::function<void(shell::HeadlessCookieManager&)> arrange;
    std::chrono::milliseconds within;
    const char* text;
  } cases[] = {
      {"posts refused", [](auto& j) { j.refuse_posts(true); }, 5000ms, "[webview_destroyed] 无法调度登录 Cookie 读取。"},
      {"read not started", [](auto& j) { j.fail_next("get_cookies", CookieFailure::call_failed); }, 5000ms,
       "[cookie_callback_failed] 无法发起登录 Cookie 读取。"},
      {"no cookie manager", [](auto& j) { j.fail_next("get_cookies", CookieFailure::manager_unavailable); }, 5000ms,
       "[cookie_manager_failed] 无法获取登录 CookieManager，请重试。"},
      {"failure status", [](auto& j) { j.fail_next("read_answer", CookieFailure::callback_failed); }, 5000ms,
       "[cookie_callback_failed] 登录 Cookie 回调失败，请重试。"},
      {"no list", [](auto& j) { j.fail_next("read_answer", CookieFailure::missing_list); }, 5000ms,
       "[cookie_callback_failed] 登录 Cookie 回调缺少结果。"},
      {"attribute", [](auto& j) { j.fail_next("read_answer", CookieFailure::attribute_failed); }, 5000ms,
       "[cookie_callback_failed] 无法读取 Cookie 属性。"},
      {"answer late", [](auto& j) { j.hold_reads(true); }, 80ms, "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。"},
      {"callback dropped", [](auto& j) { j.drop_next_answer(); }, 5000ms, "[webview_destroyed] 登录窗口已销毁，Cookie 回调已断开。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(jar());
    auto header = read(base, nullptr, c.within);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message, c.text);
    // refuse_posts and hold_reads stay on until switched off, and the late row leaves an answer
    // held. Without this reset the next row would fail for the wrong reason.
    jar().refuse_posts(false);
    jar().hold_reads(false);
    jar().drop_held_reads();
    jar().on_read(nullptr);
  }
  // Every way out released the operation lock: a plain read goes through.
  EXPECT_TRUE(read(base).has_value());
}

TEST_F(Bridge, AHeldLockTimesOutAWaitingRead_ADroppedOperationReleasesIt) {
  // With the permit taken here, the read spends its 50ms waiting for the lock. It ends with the
  // same text as a late answer, so the message does not tell the two stages apart.
  auto permit = bridge.cookie_operation_lock().try_acquire();
  ASSERT_TRUE(permit.has_value());
  auto header = read(base, nullptr, 50ms);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message, "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。");
  permit.reset();
  EXPECT_FALSE(bridge.cookie_operation_lock().held());
  EXPECT_TRUE(read(base).has_value());
}

TEST_F(Bridge, ANewEpochMidReadWinsOverALostView) {
  // The hook causes both failures within one read, so the expected text shows which one is
  // reported.
  jar().on_read([this](const std::string&) {
    guard.advance_login_generation();
    (void)core.shell.close("main");
  });
  auto both = read(base);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "[session_changed] 登录会话已切换，请重试。");

  // The first hook closed the window, so a new one is needed before losing it again, this time
  // with the epoch unchanged.
  core.add_window("main");
  jar().on_read([this](const std::string&) { (void)core.shell.close("main"); });
  auto lost = read(base);
  ASSERT_FALSE(lost.has_value());
  // This text differs from the one for a dropped callback, which says that the callback was
  // disconnected.
  EXPECT_EQ(lost.error().message, "[webview_destroyed] 登录窗口已销毁，请重试。");
}

TEST_F(Bridge, AccountLoginIsPreferredOverMain) {
  core.add_window("account-login");
  EXPECT_EQ(bridge.locate_login_webview(), "account-login");
  ASSERT_TRUE(core.shell.close("account-login").has_value());
  EXPECT_EQ(bridge.locate_login_webview(), "main");
}

TEST_F(Bridge, WriteBack_SetsTheViewThenTheMirror_MaxAgeZeroRemoves) {
  const std::string answer = "https://acc.example.test/login/acc/poll";
  ASSERT_TRUE(write(answer, {{"Set-Cookie", "sid=1; Secure; HttpOnly; SameSite=Strict; Max-Age=60"},
                             {"set-cookie", "wide=2; Domain=.example.test; Path=/"}}).has_value());
  auto writes = jar().writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].domain, "acc.example.test");
  EXPECT_TRUE(writes[0].host_only);
  // Without a Path the default is the answer's path up to its last slash: /login/acc/poll gives
  // /login/acc.
  EXPECT_EQ(writes[0].path, "/login/acc");
  EXPECT_TRUE(writes[0].secure && writes[0].http_only);
  EXPECT_EQ(writes[0].same_site, shell::CookieSameSite::strict);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(writes[0].expires_unix.has_value());
  // now is read after the write, so a tolerance of two seconds absorbs a tick of the clock in
  // between.
  EXPECT_NEAR(static_cast<double>(*writes[0].expires_unix), static_cast<double>(now + 60), 2.0);
  EXPECT_EQ(writes[1].domain, "example.test");
  EXPECT_FALSE(writes[1].host_only);
  EXPECT_FALSE(writes[1].expires_unix.has_value());
  EXPECT_EQ(guard.native_cookie_store().records().size(), 2u);

  ASSERT_TRUE(write(answer, {{"Set-Cookie", "wide=x; Domain=example.test; Path=/; Max-Age=0"}}).has_value());
  // A removal is also a write to the view: the cookie is set again with an expiry that has already
  // come, which takes it out of the jar. Only sid is left in both places.
  ASSERT_EQ(jar().writes().size(), 3u);
  EXPECT_LE(*jar().writes()[2].expires_unix, now + 1);
  EXPECT_EQ(guard.native_cookie_store().records().size(), 1u);
  EXPECT_EQ(jar().jar().size(), 1u);
}

TEST_F(Bridge, WriteBack_WithoutSetCookieTouchesNothing_RefusedCookiesWriteNothing) {
  // With posts refused, success shows that an answer without Set-Cookie never reaches the main
  // thread.
  jar().refuse_posts(true);
  EXPECT_TRUE(write(base + "/x", {{"Content-Type", "application/json"}}).has_value());
  jar().refuse_posts(false);
  // a=1 is valid and comes first, yet it is not written either: the whole list is checked before
  // the first write.
  auto refused = write(base + "/x", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=1; Domain=other.test"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "[cookie_domain_invalid] Cookie 域名与账号响应不匹配。");
  EXPECT_TRUE(jar().writes().empty());
  EXPECT_TRUE(guard.native_cookie_store().records().empty());
}

TEST_F(Bridge, WriteBack_TimedOutBeforeItsStepRan_TheStepWritesNothing) {
  auto written = std::async(std::launch::async, [this, expected = guard.current_generation()] {
    return bridge.write_login_cookies(expected, base + "/x", {{"Set-Cookie", "a=1"}},
                                      std::chrono::steady_clock::now() + 50ms);
  }).get();  // the main thread is not run meanwhile
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。");
  // The step is still queued after the caller has given up. Running it now checks that a late step
  // sees the timeout and leaves the view and the mirror alone.
  core.shell.run_pending();
  EXPECT_TRUE(jar().writes().empty());
  EXPECT_TRUE(guard.native_cookie_store().records().empty());

  jar().fail_next("set_cookie", CookieFailure::write_failed);
  auto failed = write(base + "/x", {{"Set-Cookie", "a=1"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "[cookie_write_failed] 写入登录 Cookie 失败，请重试。");
  EXPECT_TRUE(guard.native_cookie_store().records().empty());  // the mirror follows only a whole write
}

}  // namespace
}  // namespace velmora::account
