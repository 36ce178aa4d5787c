// The parts of the Wayland clipboard that need no compositor: which MIME types stand for which
// type identifiers (and so what the history's skip rules see), which text type is read and how
// it becomes UTF-8, and the reads with a deadline from a client that may never send.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/wayland/fd_reader.h"
#include "platform/wayland/mime_types.h"

namespace mv::wayland {
namespace {

using namespace std::chrono_literals;

struct MimeCase {
  const char* mime;
  std::string_view identifier;
};
// Serves two tests, one in each direction. The second row shows that case does not matter, and
// text/html that a type without an identifier of its own stands for itself.
constexpr MimeCase kMimeCases[] = {
    {"text/plain;charset=utf-8", pasteboard_type::kString},
    {"TEXT/PLAIN;CHARSET=UTF-8", pasteboard_type::kString},
    {"UTF8_STRING", pasteboard_type::kString},
    {"text/plain", pasteboard_type::kString},
    {"STRING", pasteboard_type::kString},
    {"TEXT", pasteboard_type::kString},
    {"image/png", pasteboard_type::kPNG},
    {"image/tiff", pasteboard_type::kTIFF},
    {"text/uri-list", pasteboard_type::kFileURL},
    // The password managers' hint, whatever its value: what the history skips.
    {"x-kde-passwordManagerHint", pasteboard_type::kConcealed},
    {"text/html", "text/html"},
    {"org.nspasteboard.TransientType", pasteboard_type::kTransient},
};

TEST(DataControlTypes, MimeTypesMapToIdentifiers) {
  for (const MimeCase& c : kMimeCases) EXPECT_EQ(identifierForMime(c.mime), c.identifier) << c.mime;
}

// What the agent offers for an identifier is read back as that identifier.
TEST(DataControlTypes, OfferedTypesReadBackAsTheirIdentifier) {
  for (const MimeCase& c : kMimeCases) {
    for (const std::string& mime : mimesForIdentifier(c.identifier)) {
      EXPECT_EQ(identifierForMime(mime), c.identifier) << mime;
    }
  }
  const std::vector<std::string> text = mimesForIdentifier(pasteboard_type::kString);
  // The order of the types is left open; only the presence of these five is checked.
  for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "STRING", "text/plain"}) {
    EXPECT_NE(std::find(text.begin(), text.end(), mime), text.end()) << mime;
  }
  EXPECT_TRUE(mimesForIdentifier("").empty());
}

TEST(DataControlTypes, AnOffersIdentifiersComeOnceInItsOrder) {
  // UTF8_STRING and the later text/plain stand for the string type already listed, and the empty
  // name for nothing, so six offered types leave three identifiers.
  const std::vector<std::string> got = identifiersForOffer(
      {"text/plain;charset=utf-8", "UTF8_STRING", "", "x-kde-passwordManagerHint", "text/plain", "image/png"});
  const std::vector<std::string> want = {std::string(pasteboard_type::kString), std::string(pasteboard_type::kConcealed),
                                         std::string(pasteboard_type::kPNG)};
  EXPECT_EQ(got, want);
}

struct BestCase {
  std::vector<std::string> offered;
  std::optional<std::string> best;
};

TEST(DataControlTypes, TheBestTextTypeIsRead) {
  // Where there is a text type, the one wanted comes last in its offer, so a choice by the offer's
  // order would fail. Without a text type there is nothing to read.
  const BestCase cases[] = {
      {{"TEXT", "STRING", "text/plain", "UTF8_STRING", "text/plain;charset=utf-8"}, "text/plain;charset=utf-8"},
      {{"TEXT", "STRING", "UTF8_STRING"}, "UTF8_STRING"},
      {{"STRING", "text/plain"}, "text/plain"},
      {{"TEXT", "STRING"}, "STRING"},
      {{"image/png", "TEXT"}, "TEXT"},
      {{"image/png", "x-kde-passwordManagerHint"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const BestCase& c : cases) EXPECT_EQ(bestTextMime(c.offered), c.best) << c.offered.size();
}

struct TextCase {
  const char* name;
  const char* mime;
  std::string data;
  const char* utf8;  // null: no text
};

TEST(DataControlTypes, TextBecomesUtf8) {
  // Latin-1 E9 becomes the two bytes C3 A9, and a byte that is not valid UTF-8 becomes EF BF BD,
  // the replacement character U+FFFD. The literals are split before b because b is a hex digit and
  // would join the escape.
  const TextCase cases[] = {
      {"utf-8 as it came", "text/plain;charset=utf-8", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"latin-1", "STRING", "h\xE9llo", "h\xC3\xA9llo"},
      {"invalid bytes replaced", "UTF8_STRING", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"byte order mark dropped", "text/plain", "\xEF\xBB\xBFhi", "hi"},
      {"empty", "text/plain", "", nullptr},
      {"only a byte order mark", "text/plain", "\xEF\xBB\xBF", nullptr},
  };
  for (const TextCase& c : cases) {
    Bytes got = textAsUtf8(c.mime, c.data);
    // No text is a null result and not an empty string, also when only a byte order mark was sent.
    if (!c.utf8) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.utf8) << c.name;
    }
  }
}

// A pipe whose write end a writer thread feeds as the case says, then closes (or keeps open).
struct Writer {
  // Writer closes only the write end, from its thread; the read end is left to the code under
  // test.
  int fds[2] = {-1, -1};
  std::thread thread;
  Writer(std::function<void(int fd)> write) {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    thread = std::thread([fd = fds[1], write = std::move(write)] {
      write(fd);
      close(fd);
    });
  }
  ~Writer() {
    // A std::thread destroyed while joinable ends the program, and the wait also keeps one case's
    // writer from running on into the next.
    if (thread.joinable()) thread.join();
  }
};

struct ReadCase {
  const char* name;
  std::function<void(int fd)> write;
  ReadOutcome outcome;
  size_t bytes;  // what the reader keeps
};

TEST(DataControlReads, AReadEndsWhenTheWriterClosesStallsOrSendsTooMuch) {
  // A writer cut off by the reader gets EPIPE, as the pasteboard's writers do.
  std::signal(SIGPIPE, SIG_IGN);
  // The limits are set so that a slow case meets just one of them. A silence of 400 ms passes the
  // stall of 150 ms but not the 600 ms for the whole read; twenty single bytes 50 ms apart do not
  // stall, yet need 1000 ms.
  ReadLimits limits;
  limits.stall = 150ms;
  limits.total = 600ms;
  limits.maxBytes = 1 << 20;
  auto send = [](int fd, size_t n) {
    std::string chunk(n, 'x');
    size_t done = 0;
    // A pipe can hold less than the larger sizes, so write may take only a part; the loop goes on
    // from there and gives up when the reader has closed its end.
    while (done < n) {
      const ssize_t w = write(fd, chunk.data() + done, n - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  };
  const ReadCase cases[] = {
      {"closed at once", [](int) {}, ReadOutcome::kOk, 0},
      {"all at once", [&](int fd) { send(fd, 300000); }, ReadOutcome::kOk, 300000},
      {"exactly the limit", [&](int fd) { send(fd, 1 << 20); }, ReadOutcome::kOk, 1 << 20},
      {"more than the limit", [&](int fd) { send(fd, (1 << 20) + 1); }, ReadOutcome::kTooLarge, 0},
      {"silent past the stall", [](int) { std::this_thread::sleep_for(400ms); }, ReadOutcome::kStalled, 0},
      {"sent some, then silent",
       [&](int fd) {
         send(fd, 10);
         std::this_thread::sleep_for(400ms);
       },
       ReadOutcome::kStalled, 0},
      {"trickles past the whole read's limit",
       [&](int fd) {
         for (int i = 0; i < 20; ++i) {
           send(fd, 1);
           std::this_thread::sleep_for(50ms);
         }
       },
       ReadOutcome::kTooSlow, 0},
  };
  for (const ReadCase& c : cases) {
    Writer writer(c.write);
    // The old content shows that the result is replaced and not added to: a read that fails has to
    // leave the string empty, as the zeros in the table say.
    std::string out = "old";
    EXPECT_EQ(readTransfer(writer.fds[0], limits, out), c.outcome) << c.name;
    EXPECT_EQ(out.size(), c.bytes) << c.name;
  }
}

// The transfers of one copy share its size; a copy asked for while another is read ends that
// read, and only the newest is delivered.
TEST(DataControlReads, ACopysTransfersShareItsBudgetAndTheNewestCopyWins) {
  std::signal(SIGPIPE, SIG_IGN);
  ReadLimits limits;
  limits.stall = 150ms;
  limits.total = 2s;
  // The limit is for the transfers together: 600 + 600 = 1200 is over 1000 although each alone
  // would fit, and 400 + 500 = 900 is within it.
  limits.maxBytes = 1000;
  auto send = [](size_t n) {
    return [n](int fd) {
      std::string chunk(n, 'x');
      [[maybe_unused]] const ssize_t w = write(fd, chunk.data(), n);
    };
  };
  {
    Writer a(send(600)), b(send(600));
    std::vector<std::string> out;
    EXPECT_EQ(readTransfers({a.fds[0], b.fds[0]}, limits, -1, out), ReadOutcome::kTooLarge);
  }
  {
    Writer a(send(400)), b(send(500));
    std::vector<std::string> out;
    EXPECT_EQ(readTransfers({a.fds[0], b.fds[0]}, limits, -1, out), ReadOutcome::kOk);
    EXPECT_EQ(out, (std::vector<std::string>{std::string(400, 'x'), std::string(500, 'x')}));
  }

  // Declared outside the block below, so that mutex and delivered outlive the reader, whose
  // handler holds references to them.
  std::mutex mutex;
  std::vector<TransferReader::Read> delivered;
  {
    TransferReader reader([&](TransferReader::Read read) {
      std::lock_guard lock(mutex);
      delivered.push_back(std::move(read));
    }, limits);
    Writer silent([](int) { std::this_thread::sleep_for(300ms); });
    Writer good(send(10));
    reader.read({1, {silent.fds[0]}});
    // 50 ms is below the stall of 150 ms, so the second copy comes while the first is still being
    // read.
    std::this_thread::sleep_for(50ms);
    reader.read({2, {good.fds[0]}});
    // Long enough for the silent transfer to have stalled or closed, so a wrong delivery of the
    // first copy would show up in the count below.
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].generation, 2);
  EXPECT_EQ(delivered[0].outcome, ReadOutcome::kOk);
  EXPECT_EQ(delivered[0].data, std::vector<std::string>{std::string(10, 'x')});
}

TEST(DataControlReads, WhatWentWrongIsSaid) {
  // The limits keep their defaults, so the texts below pin those values too: a change to a default
  // has to be made here as well.
  ReadLimits limits;
  EXPECT_EQ(describe(ReadOutcome::kStalled, limits), "sent nothing for 1.5 s");
  EXPECT_EQ(describe(ReadOutcome::kTooSlow, limits), "took longer than 2 s");
  EXPECT_EQ(describe(ReadOutcome::kTooLarge, limits), "sent more than 64 MiB");
  // A descriptor of -1, which Writer has when no pipe could be made, is a failed read. The
  // dereferenced unique_ptr gives the last parameter a string that lives to the end of the
  // statement.
  EXPECT_EQ(readTransfer(-1, limits, *std::make_unique<std::string>()), ReadOutcome::kFailed);
}

}  // namespace
}  // namespace mv::wayland
