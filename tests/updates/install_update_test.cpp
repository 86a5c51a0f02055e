/*
 * Runs the update installation against a test HTTP server: confirming the offer with the manager,
 * downloading, checking the signature, recognising the format, starting the installer and exiting.
 * Every fixture test begins with one offer already found, then queues server answers where it
 * needs special ones and compares the recorded events, notices, requests, launches and exits. Two
 * outcomes of failure are kept apart: after a bad download, signature, format or start the same
 * offer is available again, while a failed confirmation drops it and its id counts as expired.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "recordings/sha256.h"
#include "tests/updates/road_fixture.h"

namespace {

using namespace velmora;
using velmora::updates_test::UpdateRoad;

// Adds to the shared update fixture an offer that is ready to install, plus helpers for controlled
// downloads and for new installers.
class InstallUpdate : public UpdateRoad {
 protected:
  void SetUp() override {
    UpdateRoad::SetUp();
    // This check creates offer "0", which many tests install by that id. Requests and notices are
    // cleared afterwards so that tests count only what the installation causes. A failed assertion
    // here keeps the test body from running.
    auto first = check();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    server.clear_requests();
    notices.clear();
  }

  // The body in pieces under a Content-Length. Each piece goes out only once
  // the installer has reported the one before, so no two can reach it as one
  // read however loaded the machine is.
  updates_test::Answer pieces(std::vector<std::string> parts, std::optional<std::string> content_length) {
    // Everything needed is captured by value because the answer runs after pieces() has returned.
    return [this, parts, content_length](const httplib::Request&, httplib::Response& response) {
      if (content_length) response.set_header("Content-Length", *content_length);
      response.set_chunked_content_provider("application/octet-stream", [this, parts](std::size_t, httplib::DataSink& sink) {
        // Events from before this response may already be in the list, so waiting counts from this
        // baseline. It is read under the mutex because the installer reports from another thread.
        const std::size_t reported = [&] {
          std::lock_guard lock(mutex);
          return progress_events_locked();
        }();
        for (std::size_t i = 0; i < parts.size(); ++i) {
          sink.write(parts[i].data(), parts[i].size());
          // With a baseline of 0, the second piece waits for one progress event and the third for
          // two. There is no wait after the last piece, since nothing follows that could merge
          // with it.
          if (i + 1 < parts.size()) wait_for_progress_events(reported + i + 1);
        }
        sink.done();
        return true;
      });
    };
  }

  // Returns the id of the offer that carries the new installer.
  std::string serve_installer(std::string bytes, bool legacy = false) {
    installer = std::move(bytes);
    // Installer and signature are both set before check(), so the new offer is made from the
    // matching pair.
    signature = keys.sign(installer, legacy);
    auto checked = check();
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
    server.clear_requests();
    notices.clear();
    events.clear();
    // The counter holds the id the next offer will get, so the latest offer is one below it. After
    // the offer "0" from SetUp, the first call returns "1".
    return std::to_string(pending->next_offer_id.load() - 1);
  }

  // Builds the archive with python3, which must be on the path, and returns its bytes. The file is
  // stored in the archive under the bare name, without the temporary folder.
  std::string zip_of(const std::string& name, const std::string& content) {
    const auto inner = temp_root / name;
    const auto archive = temp_root / "update.zip";
    // The stream is a temporary and closes at the end of this statement, so the content is on disk
    // before the command reads it.
    std::ofstream(inner, std::ios::binary) << content;
    const std::string command = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                                "z.write(sys.argv[2], sys.argv[3]); z.close()\" '" +
                                archive.string() + "' '" + inner.string() + "' '" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string bytes = updates_test::MinisignKeys::read(archive);
    // Both files are removed so that repeated calls start from an empty place.
    std::filesystem::remove(inner);
    std::filesystem::remove(archive);
    return bytes;
  }

  // Compares the id too, so an offer found anew under another number does not pass for the old
  // one.
  bool offer_is_back(const std::string& id) {
    return pending->offer.with([&](auto& offer) { return offer.has_value() && offer->offer_id == id; }).value();
  }
};

TEST_F(InstallUpdate, StreamsVerifiesAndStartsTheInstallerThenExitsWithZero) {
  // 2 + 8 bytes, then 20, then 5, make 35 in total. The pieces below are cut at 10 and 30, so the
  // expected progress events carry 10, 20 and 5.
  serve_installer("MZ" + std::string(8, 'M') + std::string(20, 'x') + std::string(5, 'y'));
  queue(download_answers, {pieces({installer.substr(0, 10), installer.substr(10, 20), installer.substr(30)}, "35")});
  // "1" because serve_installer made a second offer after the one from SetUp.
  auto installed = install("1");
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":35}})",
                                              R"({"event":"Progress","data":{"chunkLength":10}})",
                                              R"({"event":"Progress","data":{"chunkLength":20}})",
                                              R"({"event":"Progress","data":{"chunkLength":5}})",
                                              R"({"event":"Finished"})"}));
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_EQ(launcher.commands.size(), 1u);
  const auto& command = launcher.commands[0];
  // Everything after /ARGS is meant for the restarted application rather than for the installer
  // itself.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--autostart", "--flag"}));
  EXPECT_EQ(command.parameters(), "/P /R /UPDATE /ARGS --autostart --flag");
  EXPECT_EQ(command.program.extension(), ".exe");
  // Two levels up is the temporary root, so the installer sits in a folder of its own, which the
  // next check requires to be accessible to its owner only.
  EXPECT_EQ(command.program.parent_path().parent_path(), temp_root);
  EXPECT_EQ(launcher.folder_modes[0], 0700u);
  EXPECT_EQ(launcher.started_bytes[0], installer);
  // Confirmed with the manager before and after the download, the offer's
  // headers sent again with the download.
  EXPECT_EQ(requests_to("/app/update"), 2u);
  // Index 0 is the first confirmation and index 2 the second, so the download lies between them.
  const auto download = server.requests()[1];
  EXPECT_EQ(download.path, "/download/setup.exe");
  EXPECT_EQ(download.header("Accept"), "application/octet-stream");
  EXPECT_EQ(download.header("Cache-Control"), "no-cache, no-store, max-age=0");
  EXPECT_EQ(download.header("User-Agent"), "velmora-updater/1.1.0");
  // The single notice has no version: the offer is withdrawn from view once and not announced
  // again.
  EXPECT_EQ(notices, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(updates::snapshot_pending_update(*pending), std::nullopt);
}

TEST_F(InstallUpdate, StaleOrMissingOfferIdsLeaveTheCurrentOfferInPlace) {
  // Only "0" is on offer. "1" does not exist yet, the empty value names nothing, and "00" shows
  // that ids are compared as text, not as numbers.
  for (const std::optional<std::string>& id : {std::optional<std::string>("1"), std::optional<std::string>(),
                                               std::optional<std::string>("00")}) {
    EXPECT_EQ(install(id).error().message, "UPDATE_OFFER_EXPIRED");
  }
  // A wrong id is turned away before any request, so not even the confirmation is sent.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(install("0").has_value());
}

TEST_F(InstallUpdate, DownloadFailuresPutTheOfferBack) {
  // The cap acts twice: the 2000 byte body is refused by its declared length, while the body
  // without a length passes 1000 only when the second 600 bytes arrive.
  host.limits.max_download_bytes = 1000;
  struct Case {
    const char* name;
    updates_test::Answer answer;
    std::string message;  // empty: only the start of it is checked below
  };
  const Case cases[] = {
      {"404", status_answer(404), "`Download request failed with status: 404 Not Found`"},
      {"599", status_answer(599), "`Download request failed with status: 599 <unknown status code>`"},
      {"a Content-Length past the cap", [](const httplib::Request&, httplib::Response& r) {
         r.set_content(std::string(2000, 'M'), "application/octet-stream");
       }, "the update download is larger than 1000 bytes"},
      {"a chunked body growing past the cap", pieces({std::string(600, 'M'), std::string(600, 'x')}, std::nullopt), ""},
      {"an empty body", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "application/octet-stream"); },
       "the update does not match its signature"},
  };
  // Every row can use id "0" without a new check, because each failure puts the same offer back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    queue(download_answers, {c.answer});
    auto installed = install("0");
    ASSERT_FALSE(installed.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(installed.error().message, c.message);
    } else {
      EXPECT_NE(installed.error().message.find("exceeds 1000 bytes"), std::string::npos) << installed.error().message;
    }
    EXPECT_TRUE(offer_is_back("0"));
    // The returned offer is announced again with its version.
    EXPECT_EQ(notices.back(), "1.2.0");
    EXPECT_TRUE(exits.empty());
  }
  EXPECT_TRUE(launcher.commands.empty());
}

TEST_F(InstallUpdate, AStatusOf203PassesAndAnUnknownLengthStartsWithEmptyData) {
  queue(download_answers, {[this](const httplib::Request& request, httplib::Response& response) {
          pieces({installer}, std::nullopt)(request, response);
          // Set after the inner answer has filled the response, which leaves the body as it was
          // and changes only the status.
          response.status = 203;
        }});
  ASSERT_TRUE(install("0").has_value());
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{}})");
}

TEST(ContentLength, CountsOnlyPlainUnsignedNumbers) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // A leading plus is accepted. The largest 64-bit value passes, and one more gives no length
  // instead of wrapping to 0. The last literal is split because a hex escape would otherwise take
  // in the following 1.
  const Case cases[] = {{"35", 35},       {"+42", 42},       {"abc", std::nullopt}, {"-5", std::nullopt},
                        {"", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                        {"4 2", std::nullopt}, {"\x01" "1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(updates::parse_content_length(c.value), c.length);
  }
}

TEST_F(InstallUpdate, ASignatureThatDoesNotHoldIsNeverInstalledAndARetryDownloadsAgain) {
  struct Case {
    const char* name;
    std::string served;
  };
  std::string tampered = installer;
  // Flips one bit, keeping the length and the leading MZ, so only the signature check can notice.
  tampered[5] ^= 1;
  for (const auto& c : {Case{"tampered", tampered}, Case{"another file", "MZ other"}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    // The bytes are copied into the answer, so it does not depend on the loop's row.
    queue(download_answers, {[served = c.served](const httplib::Request&, httplib::Response& r) {
            r.set_content(served, "application/octet-stream");
          }});
    EXPECT_EQ(install("0").error().message, "the update does not match its signature");
    // The first 19 characters end just after the event name, which leaves the differing lengths
    // out of the comparison.
    EXPECT_EQ(events.front().substr(0, 19), R"({"event":"Started",)");
    EXPECT_TRUE(offer_is_back("0"));
  }
  EXPECT_TRUE(launcher.commands.empty());
  // Nothing is queued now, so the genuine installer is served and the same offer goes through.
  EXPECT_TRUE(install("0").has_value());
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(InstallUpdate, AcceptsLegacySignaturesAndEachInstallerFormat) {
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
  struct Case {
    const char* name;
    std::string bytes;
    std::string installed;
    std::string program_suffix;
    std::vector<std::string> arguments;  // "<installer>" stands for the written path
  };
  const Case cases[] = {
      {"executable", "MZ setup", "MZ setup", ".exe", {"/P", "/R", "/UPDATE", "/ARGS", "--autostart", "--flag"}},
      {"zip holding an executable", zip_of("velmora-setup.exe", "MZ zipped"), "MZ zipped", ".exe",
       {"/P", "/R", "/UPDATE", "/ARGS", "--autostart", "--flag"}},
      {"package", msi, msi, "\\msiexec.exe",
       {"/i", "<installer>", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--autostart --flag\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher keeps its records between rows, and the size check below expects exactly one.
    launcher.commands.clear();
    launcher.started_bytes.clear();
    // The second argument asks for a legacy signature in every row.
    auto installed = install(serve_installer(c.bytes, true));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    ASSERT_EQ(launcher.commands.size(), 1u);
    const auto& command = launcher.commands[0];
    EXPECT_TRUE(command.program.string().ends_with(c.program_suffix)) << command.program;
    std::vector<std::string> expected = c.arguments;
    for (auto& argument : expected) {
      // The path is not known beforehand, so it is taken from the command itself. This makes the
      // comparison empty for that one argument; reading the file below is what checks it.
      if (argument == "<installer>") argument = command.arguments[1];
    }
    EXPECT_EQ(command.arguments, expected);
    // An executable is started directly, so the program is the written file. A package is passed
    // to msiexec after /i, so its path is the second argument.
    const std::filesystem::path written =
        c.program_suffix == ".exe" ? command.program : std::filesystem::path(command.arguments[1]);
    EXPECT_EQ(updates_test::MinisignKeys::read(written), c.installed);
    // The installation used up the offer, so the next row starts with new pending state and gets
    // its id from serve_installer.
    pending = std::make_unique<updates::PendingUpdate>(gray_endpoint);
  }
}

TEST_F(InstallUpdate, AnUnknownFormatAndAFailedStartAreReportedAndVelmoraKeepsRunning) {
  serve_installer("#!/bin/sh\necho not an installer\n");
  EXPECT_EQ(install("1").error().message, "invalid updater binary format");
  EXPECT_TRUE(offer_is_back("1"));
  EXPECT_TRUE(launcher.commands.empty());

  // The archive is valid but holds no executable. The next case has one by name whose content does
  // not start with MZ, so the name alone is not enough.
  serve_installer(zip_of("readme.txt", "no installer inside"));
  EXPECT_EQ(install("2").error().message, "invalid updater binary format");

  serve_installer(zip_of("setup.exe", "not an MZ file"));
  EXPECT_EQ(install("3").error().message, "invalid updater binary format");

  serve_installer("MZ starts but fails");
  launcher.fail = true;
  // Each serve_installer call above made a new offer, hence the ids rising from 1 to 4.
  EXPECT_EQ(install("4").error().message, "the installer could not be started: no such program");
  EXPECT_TRUE(offer_is_back("4"));
  EXPECT_TRUE(exits.empty());
  // The private folder went with the failed start.
  EXPECT_FALSE(std::filesystem::exists(launcher.commands.back().program.parent_path()));
}

TEST_F(InstallUpdate, ConfirmationsThatFailOrFindAnotherOfferDropIt) {
  struct Case {
    const char* name;
    std::vector<updates_test::Answer> gray;  // before the download, then after it
    std::string message;
    bool downloaded;
  };
  // The running version is 1.1.0 and the offer is for 1.2.0, so 1.3.0 is a different offer and
  // 1.0.0 is no update at all.
  const Case cases[] = {
      {"the manager fails before", {status_answer(500)}, "UPDATE_AUTHORIZATION_UNAVAILABLE", false},
      {"another version before", {release_answer("1.3.0")}, "UPDATE_OFFER_EXPIRED", false},
      {"no update before", {release_answer("1.0.0")}, "UPDATE_OFFER_EXPIRED", false},
      {"another version after the download", {release_answer(), release_answer("1.3.0")}, "UPDATE_OFFER_EXPIRED", true},
      {"an outage after the download", {release_answer(), status_answer(503)}, "UPDATE_AUTHORIZATION_UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row dropped its offer, so each row needs a new one. Its special answers are
    // queued afterwards, or this check would consume them.
    ASSERT_TRUE(check().has_value());
    const std::string id = std::to_string(pending->next_offer_id.load() - 1);
    server.clear_requests();
    {
      std::lock_guard lock(mutex);
      gray_answers.assign(c.gray.begin(), c.gray.end());
    }
    EXPECT_EQ(install(id).error().message, c.message);
    EXPECT_EQ(requests_to("/download/setup.exe"), c.downloaded ? 1u : 0u);
    // A gray offer is confirmed only at the manager: no probe, no stable feed.
    EXPECT_EQ(requests_to("/velmora/latest-windows.json"), 0u);
    // A second attempt with the same id shows that the offer was dropped and not put back.
    EXPECT_EQ(install(id).error().message, "UPDATE_OFFER_EXPIRED");
    std::lock_guard lock(mutex);
    // Removes anything still queued so that the next row's check() is answered normally.
    gray_answers.clear();
  }
  EXPECT_TRUE(launcher.commands.empty());
}

TEST_F(InstallUpdate, WithoutTheGrayManagerNothingIsConfirmed) {
  // The trailing slash makes this a different address from the gray endpoint, although it serves
  // the same release.
  const std::string other = server.base_url() + "/app/update/";
  server.get("/app/update/", [this](const httplib::Request& request, httplib::Response& response) {
    release_answer()(request, response);
  });
  pending = std::make_unique<updates::PendingUpdate>(other);
  ASSERT_TRUE(check().has_value());
  server.clear_requests();
  ASSERT_TRUE(install("0").has_value());
  EXPECT_EQ(server.request_count(), 1u);  // the download alone
}

TEST_F(InstallUpdate, AnUnconfiguredUpdaterDropsTheOffer) {
  host.updater = nullptr;
  EXPECT_EQ(install("0").error().message, "UPDATE_OFFER_EXPIRED");
  // With the updater configured again the id is still expired, so the failed attempt removed the
  // offer instead of merely refusing it.
  host.updater = &*component;
  EXPECT_EQ(install("0").error().message, "UPDATE_OFFER_EXPIRED");
}

}  // namespace
