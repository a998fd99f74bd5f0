/*
 * Checks how ChatStreamReader turns the body of a streamed chat answer into texts, and how
 * TrimSpace strips white space from the ends of a string. Bodies are mostly built from Chunk and
 * go through Read, which feeds them piece by piece, collects what the callback receives and keeps
 * the state that Finish returns. The tables run each body at several piece sizes and expect the
 * same outcome, so where the input is cut must not matter. A parameterised test measures the line
 * length limit, and another calls Feed and Finish directly to show that an ended reader stays
 * ended.
 */
#include "internal/agent/chat_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::agent {
namespace {

using State = ChatStreamReader::State;
using Texts = std::vector<std::string>;

// content_json is pasted in as raw JSON, so a text must bring its own quotes: Chunk("42") makes a
// number, Chunk(R"("a")") a string. Nothing is escaped or checked, which lets the cases pass null,
// arrays and invalid UTF-8 bytes.
std::string Chunk(const std::string& content_json) {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
         content_json + R"(},"finish_reason":null}]})";
}

struct Outcome {
  Texts texts;
  // kReading here means that the body ended with neither [DONE] nor an overlong line; it is not an
  // error.
  State state;
};

// Feeds body in pieces of the given size (0: whole), then ends it.
Outcome Read(const std::string& body, size_t piece,
             size_t buffer = ChatStreamReader::kLineBufferSize) {
  Outcome out;
  // The callback writes into out by reference, so out has to be declared before the reader and
  // outlive it.
  ChatStreamReader reader([&](std::string t) { out.texts.push_back(std::move(t)); }, buffer);
  if (piece == 0) piece = body.size() + 1;
  // Stops once the reader has left kReading, so with small pieces the rest of the body is never
  // fed. Input after the end reaches the reader here only when it shares a piece with the line
  // that ended it.
  for (size_t at = 0; at < body.size() && reader.state() == State::kReading; at += piece) {
    reader.Feed(std::string_view(body).substr(at, piece));
  }
  // A last line without a line feed is complete only once the input is known to be over, so
  // "data:\t[DONE]" depends on this call to count as the end.
  out.state = reader.Finish();
  return out;
}

TEST(ChatStreamReaderTest, LineAndChunkRules) {
  const std::string role = R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})";
  const std::string usage =
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  // Each data line is judged alone: JSON split over two lines gives nothing, and so do two chunks
  // joined by a bare carriage return. The "data:" prefix is case-sensitive, member names are not.
  // In the repeated members case the first line gives "b", because CHOICES replaces choices; the
  // second gives nothing, because the last delta has only a role; the third gives nothing, because
  // the last choices is null.
  const struct {
    const char* name;
    // A std::string rather than a C string, because the garbage case starts with a NUL byte and
    // passes its length, 12, explicitly.
    std::string body;
    Texts texts;
    State state;
  } cases[] = {
      {"an answer", "data: " + role + "\n\ndata: " + Chunk(R"("Hel")") + "\n\ndata: " +
                        Chunk(R"("lo")") + "\n\ndata: " + usage + "\n\ndata: [DONE]\n\n",
       {"Hel", "lo"}, State::kDone},
      {"CRLF line ends", "data: " + Chunk(R"("a")") + "\r\n\r\ndata: [DONE]\r\n\r\n", {"a"},
       State::kDone},
      {"no [DONE]: the end of the body ends it", "data: " + Chunk(R"("a")") + "\n\n", {"a"},
       State::kReading},
      {"unterminated last line", "data: " + Chunk(R"("a")") + "\n\ndata: " + Chunk(R"("b")"),
       {"a", "b"}, State::kReading},
      {"[DONE] without a space, white space around the line",
       "data: " + Chunk(R"("a")") + "\n \t data:[DONE] \r\ndata: " + Chunk(R"("after")") + "\n",
       {"a"}, State::kDone},
      {"[DONE] with a tab and no line end", "data:\t[DONE]", {}, State::kDone},
      {"[DONE] with more after it is no end", "data: [DONE] x\ndata: " + Chunk(R"("a")") + "\n",
       {"a"}, State::kReading},
      {"no space after the colon", "data:" + Chunk(R"("a")") + "\n", {"a"}, State::kReading},
      {"comments, event, id, retry and other lines skipped",
       ": keep-alive\nevent: message\nid: 7\nretry: 1000\n\nDATA: " + Chunk(R"("caps")") +
           "\nData: " + Chunk(R"("title")") + "\n data : " + Chunk(R"("gap")") + "\ndata " +
           Chunk(R"("no colon")") + "\ndata: " + Chunk(R"("ok")") + "\n",
       {"ok"}, State::kReading},
      {"a chunk split over two data lines", R"(data: {"choices":[{"delta":)" "\n" R"(data: {"content":"a"}}]})" "\n",
       {}, State::kReading},
      {"role-only and usage-only chunks", "data: " + role + "\n\ndata: " + usage + "\n\n", {},
       State::kReading},
      {"content kept as it is", "data: " + Chunk(R"("  \n\nleading\t")") + "\n", {"  \n\nleading\t"},
       State::kReading},
      {"escapes decoded", "data: " + Chunk(R"("caf\u00e9 \ud83d\ude00 \"q\"")") + "\n",
       {"caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\""}, State::kReading},
      {"two choices: the first only",
       R"(data: {"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})" "\n",
       {"one"}, State::kReading},
      {"later elements of choices are not looked at",
       R"(data: {"choices":[{"delta":{"content":"one"}},5,{"delta":{"content":7}}]})" "\n",
       {"one"}, State::kReading},
      {"member names in any letter case",
       R"(data: {"Choices":[{"DELTA":{"Content":"x"}}]})" "\n", {"x"}, State::kReading},
      {"repeated members: the last counts",
       R"(data: {"choices":[{"delta":{"content":"a"}}],"CHOICES":[{"delta":{"content":"b"}}]})" "\n"
       R"(data: {"choices":[{"delta":{"content":"c"},"delta":{"role":"r"}}]})" "\n"
       R"(data: {"choices":[{"delta":{"content":"d"}}],"choices":null})" "\n",
       {"b"}, State::kReading},
      {"content of another type skips the chunk",
       "data: " + Chunk("42") + "\ndata: " + Chunk("true") + "\ndata: " + Chunk(R"(["a"])") +
           "\ndata: " + Chunk(R"({"text":"a"})") + "\n",
       {}, State::kReading},
      {"choices, element or delta of another type skip the chunk",
       R"(data: {"choices":{"0":{"delta":{"content":"a"}}}})" "\n"
       R"(data: {"choices":"a"})" "\n"
       R"(data: {"choices":["a"]})" "\n"
       R"(data: {"choices":[{"delta":"a"}]})" "\n"
       R"(data: {"choices":[{"delta":["a"]}]})" "\n",
       {}, State::kReading},
      {"nothing to relay: null, absent or empty content",
       "data: " + Chunk("null") + "\ndata: " + Chunk(R"("")") +
           "\n" R"(data: {"choices":null})" "\n" R"(data: {"choices":[]})" "\n"
           R"(data: {"choices":[null]})" "\n" R"(data: {"choices":[{"delta":null}]})" "\n"
           R"(data: {"choices":[{}]})" "\n" R"(data: {})" "\n",
       {}, State::kReading},
      {"not a chunk at all",
       "data: \ndata:\ndata: null\ndata: 42\ndata: \"text\"\ndata: [1]\ndata: {broken\n"
       "data: " + Chunk(R"("a")") + " trailing\ndata: [DONE]]\n",
       {}, State::kReading},
      {"a plain JSON body instead of a stream",
       R"({"choices":[{"message":{"role":"assistant","content":"whole"}}]})", {}, State::kReading},
      {"carriage returns alone do not end lines",
       "data: " + Chunk(R"("a")") + "\rdata: " + Chunk(R"("b")") + "\r", {}, State::kReading},
      // Each byte that is not valid UTF-8 reads as U+FFFD; the chunk counts.
      {"invalid UTF-8 in a chunk's text",
       "data: " + Chunk("\"bad \xff byte\"") + "\ndata: " + Chunk(R"("good")") + "\n",
       {"bad \uFFFD byte", "good"}, State::kReading},
      {"a character split across two chunks",
       "data: " + Chunk("\"\xe4\xb8\"") + "\ndata: " + Chunk("\"\xad!\"") + "\n",
       {"\uFFFD\uFFFD", "\uFFFD!"}, State::kReading},
      {"invalid UTF-8 outside the text still breaks the chunk",
       "data: " + Chunk(R"("a")") + "\xff\ndata: {\"choices\xff\":1}\n", {}, State::kReading},
      {"Unicode white space around the line",
       "\xc2\xa0\xe2\x80\x83" "data: " + Chunk(R"("a")") + "\xe3\x80\x80\n", {"a"},
       State::kReading},
      {"deep nesting elsewhere in the chunk",
       R"(data: {"x":)" + std::string(5000, '[') + std::string(5000, ']') +
           R"(,"choices":[{"delta":{"content":"deep"}}]})" "\n",
       {"deep"}, State::kReading},
      {"garbage", std::string("\x00\x01\xfe\xff\n\n\n:::\r\n", 12), {}, State::kReading},
      {"empty body", "", {}, State::kReading},
  };
  for (const auto& c : cases) {
    // Single bytes put a cut inside every line end, prefix and multi-byte character; 7 puts cuts
    // at other places, with several bytes in a piece.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      const Outcome got = Read(c.body, piece);
      EXPECT_EQ(got.texts, c.texts) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(got.state, c.state) << c.name << " (pieces of " << piece << ")";
    }
  }
}

// The node's own limit, and a small one such as the fuzz target uses: the
// same rules at both sizes.
class LineLimitTest : public testing::TestWithParam<size_t> {};

// The limit counts the bytes before the line feed, a carriage return included. With 256, a line of
// 255 bytes passes, while 256 bytes, or 255 and a carriage return, end the reading with
// kLineTooLong.
TEST_P(LineLimitTest, LinesBelowTheBufferSizeOnly) {
  const size_t limit = GetParam();
  // A data line of exactly n bytes before its line feed, carrying one text.
  const std::string head = R"(data: {"choices":[{"delta":{"content":")";
  const std::string tail = R"("}}]})";
  const auto line_of = [&](size_t n) {
    // n must be at least the 44 bytes of head and tail, or the unsigned subtraction wraps to a
    // huge count. For n = 255 the text is 211 times 'x'.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  const std::string before = "data: " + Chunk(R"("before")") + "\n";
  const std::string after = "data: " + Chunk(R"("after")") + "\n";

  const struct {
    const char* name;
    std::string body;
    // 3 stands for before, the long line and after; 1 means that the text relayed ahead of the
    // overlong line stays relayed and nothing follows it.
    size_t texts;
    State state;
  } cases[] = {
      {"limit less one, LF", before + line_of(limit - 1) + "\n" + after, 3, State::kReading},
      {"limit less one, unterminated", before + line_of(limit - 1), 2, State::kReading},
      {"at the limit", before + line_of(limit) + "\n" + after, 1, State::kLineTooLong},
      {"limit less one and CR", before + line_of(limit - 1) + "\r\n" + after, 1,
       State::kLineTooLong},
      {"at the limit, unterminated", before + line_of(limit), 1, State::kLineTooLong},
      {"never-ending line", before + std::string(3 * limit, 'z'), 1, State::kLineTooLong},
  };
  for (const auto& c : cases) {
    // Pieces of limit - 1 bytes make cuts that fall inside lines rather than at their ends. For
    // the limit 256 a piece of 16384 holds each body whole, just as 0 does.
    for (size_t piece : {size_t{0}, size_t{16384}, size_t{limit - 1}}) {
      const Outcome got = Read(c.body, piece, limit);
      EXPECT_EQ(got.texts.size(), c.texts) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(got.state, c.state) << c.name << " (pieces of " << piece << ")";
      if (!got.texts.empty()) {
        EXPECT_EQ(got.texts[0], "before") << c.name;
      }
      // EXPECT_EQ does not stop the test, so the size is checked again before indexing. In the
      // cases with two or more texts the second one comes from the line of limit - 1 bytes.
      if (c.texts >= 2 && got.texts.size() >= 2) {
        EXPECT_EQ(got.texts[1].size(), limit - 1 - head.size() - tail.size()) << c.name;
      }
    }
  }
}

// A size added here must be over 124, the length of the before line, since that line has to be
// relayed in each case.
INSTANTIATE_TEST_SUITE_P(ChatStreamReaderTest, LineLimitTest,
                         testing::Values(ChatStreamReader::kLineBufferSize, size_t{256}));

TEST(ChatStreamReaderTest, NothingIsReadAfterTheEnd) {
  Texts texts;
  ChatStreamReader reader([&](std::string t) { texts.push_back(std::move(t)); });
  // "b" arrives in the same call as [DONE], so the reader itself has to drop what follows within a
  // piece.
  EXPECT_EQ(reader.Feed("data: " + Chunk(R"("a")") + "\ndata: [DONE]\ndata: " + Chunk(R"("b")") + "\n"),
            State::kDone);
  EXPECT_EQ(reader.Feed("data: " + Chunk(R"("c")") + "\n"), State::kDone);
  EXPECT_EQ(reader.Finish(), State::kDone);
  EXPECT_EQ(texts, Texts{"a"});

  ChatStreamReader too_long([&](std::string t) { texts.push_back(std::move(t)); });
  // Feed reports the overflow at once, without waiting for a line feed or for Finish.
  EXPECT_EQ(too_long.Feed(std::string(ChatStreamReader::kLineBufferSize, 'x')), State::kLineTooLong);
  // The line feed ends the overlong line and a valid chunk follows, yet the reader does not resume
  // at the next line.
  EXPECT_EQ(too_long.Feed("\ndata: " + Chunk(R"("d")") + "\n"), State::kLineTooLong);
  EXPECT_EQ(too_long.Finish(), State::kLineTooLong);
  // Both readers append to the same texts, so a relayed "d" would show up here beside "a".
  EXPECT_EQ(texts, Texts{"a"});
}

// Trimming works on whole encoded characters and only at the ends: the space inside "x y" stays,
// and so do bytes that form no complete white space character.
TEST(TrimSpaceTest, UnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\r\n\v\f x \t\r\n\v\f", "x"},
      {"\xc2\x85\xc2\xa0x y\xe2\x80\xa8\xe3\x80\x80", "x y"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},                                  // a lone byte is not NBSP
      {"x\xe2\x80", "x\xe2\x80"},                                  // cut character
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvoro::agent
