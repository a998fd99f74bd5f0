#include "internal/proxy/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace talvoro::proxy {
namespace {

using talvoro::testing::ScopedEnv;

// What FromEnvironment returned, in one comparable text:
// "direct", "error: <message>", or "<redacted> user=<u> password=<p>".
std::string Outcome(std::string_view scheme, std::string_view host, int port) {
  Result<std::optional<Proxy>> r = FromEnvironment(scheme, host, port);
  if (!r) return "error: " + r.error().message();
  if (!*r) return "direct";
  const Proxy& p = **r;
  std::string out = p.Redacted();
  if (!p.user.empty() || p.has_password) {
    out += " user=" + p.user;
    if (p.has_password) out += " password=" + p.password;
  }
  return out;
}

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;
};

class FromEnvironmentTest : public ::testing::TestWithParam<Case> {};

// True where the environment's names ignore case (Windows): there
// HTTP_PROXY and http_proxy are one variable.
bool EnvNamesIgnoreCase() {
  ScopedEnv probe;
  probe.Set("TALVORO_CASE_PROBE", "1");
  return std::getenv("talvoro_case_probe") != nullptr;
}

// Two of the case's names that differ only in case.
bool NamesDifferOnlyInCase(const std::map<std::string, std::string>& env) {
  for (auto a = env.begin(); a != env.end(); ++a) {
    for (auto b = std::next(a); b != env.end(); ++b) {
      if (a->first.size() == b->first.size() &&
          std::equal(a->first.begin(), a->first.end(), b->first.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
          })) {
        return true;
      }
    }
  }
  return false;
}

TEST_P(FromEnvironmentTest, Chooses) {
  const Case& c = GetParam();
  if (NamesDifferOnlyInCase(c.env) && EnvNamesIgnoreCase()) {
    GTEST_SKIP() << "this system's environment names ignore case: the upper- and lower-case "
                    "names are one variable here";
  }
  ScopedEnv env;
  env.ClearProxies();
  for (const auto& [k, v] : c.env) env.Set(k, v);
  EXPECT_EQ(Outcome(c.scheme, c.host, c.port), c.want);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& c) { return c.param.name; }

const std::map<std::string, std::string> kHTTP = {{"HTTP_PROXY", "http://proxy.corp:3128"}};

INSTANTIATE_TEST_SUITE_P(
    Variables, FromEnvironmentTest,
    ::testing::Values(
        Case{"NothingSet", {}, "http", "api.example.com", 80, "direct"},
        Case{"HttpForHttp", kHTTP, "http", "api.example.com", 80, "http://proxy.corp:3128"},
        Case{"HttpNotForHttps", kHTTP, "https", "api.example.com", 443, "direct"},
        Case{"HttpsForHttps", {{"HTTPS_PROXY", "http://tls.corp:8080"}}, "https", "api.example.com", 443,
             "http://tls.corp:8080"},
        Case{"HttpsNotForHttp", {{"HTTPS_PROXY", "http://tls.corp:8080"}}, "http", "api.example.com", 80,
             "direct"},
        Case{"LowerCase", {{"http_proxy", "http://lower:1"}}, "http", "h.example", 80, "http://lower:1"},
        Case{"UpperCaseFirst", {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
             "http", "h.example", 80, "http://upper:1"},
        Case{"EmptyUpperFallsBack", {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "http",
             "h.example", 80, "http://lower:1"},
        Case{"OtherTargetScheme", kHTTP, "ftp", "h.example", 21, "direct"},
        Case{"AllProxyIgnored", {{"ALL_PROXY", "http://all:1"}}, "http", "h.example", 80, "direct"}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    ProxyValue, FromEnvironmentTest,
    ::testing::Values(
        Case{"NoSchemeMeansHttp", {{"HTTP_PROXY", "proxy.corp:3128"}}, "http", "h.example", 80,
             "http://proxy.corp:3128"},
        Case{"BareIPv4", {{"HTTP_PROXY", "10.1.2.3:3128"}}, "http", "h.example", 80, "http://10.1.2.3:3128"},
        Case{"HttpDefaultPort", {{"HTTP_PROXY", "http://proxy.corp"}}, "http", "h.example", 80,
             "http://proxy.corp:80"},
        Case{"SchemeAndHostLetterCase", {{"HTTP_PROXY", "HTTP://Proxy.Corp:1"}}, "http", "h.example", 80,
             "http://proxy.corp:1"},
        Case{"PathIgnored", {{"HTTP_PROXY", "http://proxy.corp:3128/some/path?q"}}, "http", "h.example", 80,
             "http://proxy.corp:3128"},
        Case{"Socks5DefaultPort", {{"HTTP_PROXY", "socks5://s.corp"}}, "http", "h.example", 80,
             "socks5://s.corp:1080"},
        Case{"Socks5hPort", {{"HTTPS_PROXY", "socks5h://s.corp:9050"}}, "https", "h.example", 443,
             "socks5h://s.corp:9050"},
        Case{"IPv6Proxy", {{"HTTP_PROXY", "http://[fd00::1]:3128"}}, "http", "h.example", 80,
             "http://[fd00::1]:3128"},
        Case{"Credentials", {{"HTTP_PROXY", "http://bob:s3cret@proxy.corp:3128"}}, "http", "h.example", 80,
             "http://proxy.corp:3128 user=bob password=s3cret"},
        Case{"CredentialsPercentDecoded", {{"HTTP_PROXY", "socks5://b%40b:p%3Aw%2F%25d@s.corp"}}, "http",
             "h.example", 80, "socks5://s.corp:1080 user=b@b password=p:w/%d"},
        Case{"PasswordWithAtSign", {{"HTTP_PROXY", "http://u:p@ss@proxy.corp:1"}}, "http", "h.example", 80,
             "http://proxy.corp:1 user=u password=p@ss"},
        Case{"UserWithoutPassword", {{"HTTP_PROXY", "http://alice@proxy.corp:1"}}, "http", "h.example", 80,
             "http://proxy.corp:1 user=alice"},
        Case{"EmptyPassword", {{"HTTP_PROXY", "http://alice:@proxy.corp:1"}}, "http", "h.example", 80,
             "http://proxy.corp:1 user=alice password="},
        Case{"HttpsSchemeUnknown", {{"HTTPS_PROXY", "https://proxy.corp:443"}}, "https", "h.example", 443,
             "error: proxy: unknown scheme: https"},
        Case{"Socks4Unknown", {{"HTTP_PROXY", "socks4://s.corp"}}, "http", "h.example", 80,
             "error: proxy: unknown scheme: socks4"},
        Case{"BadSchemeIgnoredWhenBypassed", {{"HTTP_PROXY", "ftp://x"}, {"NO_PROXY", "h.example"}}, "http",
             "h.example", 80, "direct"},
        Case{"BadPort", {{"HTTP_PROXY", "http://u:secret@proxy.corp:99999"}}, "http", "h.example", 80,
             "error: proxy: invalid proxy address: bad port"},
        Case{"BadEscape", {{"HTTP_PROXY", "http://u:sec%zzret@proxy.corp:1"}}, "http", "h.example", 80,
             "error: proxy: invalid proxy address: bad escape in password"},
        Case{"MissingHost", {{"HTTP_PROXY", "http://u:secret@:3128"}}, "http", "h.example", 80,
             "error: proxy: invalid proxy address: missing host"}),
    CaseName);

const char* const kP = "http://p:1";

INSTANTIATE_TEST_SUITE_P(
    Bypass, FromEnvironmentTest,
    ::testing::Values(
        // Loopback is always direct, whatever NO_PROXY says.
        Case{"Localhost", {{"HTTP_PROXY", kP}}, "http", "localhost", 8080, "direct"},
        Case{"LocalhostLetterCase", {{"HTTP_PROXY", kP}}, "http", "LocalHost", 8080, "direct"},
        Case{"Loopback127", {{"HTTP_PROXY", kP}}, "http", "127.0.0.1", 80, "direct"},
        Case{"Loopback127Range", {{"HTTP_PROXY", kP}}, "http", "127.45.6.7", 80, "direct"},
        Case{"LoopbackV6", {{"HTTP_PROXY", kP}}, "http", "::1", 80, "direct"},
        Case{"LoopbackV6Brackets", {{"HTTP_PROXY", kP}}, "http", "[::1]", 80, "direct"},
        Case{"LoopbackV4Mapped", {{"HTTP_PROXY", kP}}, "http", "::ffff:127.0.0.1", 80, "direct"},
        Case{"NotLoopback", {{"HTTP_PROXY", kP}}, "http", "128.0.0.1", 80, "http://p:1"},
        Case{"LocalhostSubdomainNotSpecial", {{"HTTP_PROXY", kP}}, "http", "a.localhost.example", 80, "http://p:1"},
        // NO_PROXY entries.
        Case{"Star", {{"HTTP_PROXY", kP}, {"NO_PROXY", "*"}}, "http", "any.example", 80, "direct"},
        Case{"StarAmongOthers", {{"HTTP_PROXY", kP}, {"NO_PROXY", "a.example, *"}}, "http", "b.example", 80,
             "direct"},
        Case{"DomainItself", {{"HTTP_PROXY", kP}, {"NO_PROXY", "foo.com"}}, "http", "foo.com", 80, "direct"},
        Case{"DomainSub", {{"HTTP_PROXY", kP}, {"NO_PROXY", "foo.com"}}, "http", "a.b.foo.com", 80, "direct"},
        Case{"DomainNotSuffixOfWord", {{"HTTP_PROXY", kP}, {"NO_PROXY", "foo.com"}}, "http", "barfoo.com", 80,
             "http://p:1"},
        Case{"DotDomainNotItself", {{"HTTP_PROXY", kP}, {"NO_PROXY", ".foo.com"}}, "http", "foo.com", 80,
             "http://p:1"},
        Case{"DotDomainSub", {{"HTTP_PROXY", kP}, {"NO_PROXY", ".foo.com"}}, "http", "x.foo.com", 80, "direct"},
        Case{"StarDotDomain", {{"HTTP_PROXY", kP}, {"NO_PROXY", "*.foo.com"}}, "http", "x.foo.com", 80,
             "direct"},
        Case{"StarDotDomainNotItself", {{"HTTP_PROXY", kP}, {"NO_PROXY", "*.foo.com"}}, "http", "foo.com", 80,
             "http://p:1"},
        Case{"TrimmedAndCaseInsensitive", {{"HTTP_PROXY", kP}, {"NO_PROXY", " a.example ,  FOO.Com  ,"}},
             "http", "Www.foo.COM", 80, "direct"},
        Case{"DomainWithPort", {{"HTTP_PROXY", kP}, {"NO_PROXY", "foo.com:8080"}}, "http", "foo.com", 8080,
             "direct"},
        Case{"DomainWithOtherPort", {{"HTTP_PROXY", kP}, {"NO_PROXY", "foo.com:8080"}}, "http", "foo.com", 80,
             "http://p:1"},
        Case{"IPv4", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.5"}}, "http", "10.0.0.5", 80, "direct"},
        Case{"IPv4Other", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.5"}}, "http", "10.0.0.6", 80, "http://p:1"},
        Case{"IPv4WithPort", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.5:443"}}, "http", "10.0.0.5", 80,
             "http://p:1"},
        Case{"IPv4WithSamePort", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.5:443"}}, "https", "10.0.0.5", 443,
             "direct"},
        Case{"IPv6", {{"HTTP_PROXY", kP}, {"NO_PROXY", "fd00::5"}}, "http", "[FD00::5]", 80, "direct"},
        Case{"IPv6BracketsWithPort", {{"HTTP_PROXY", kP}, {"NO_PROXY", "[fd00::5]:80"}}, "http", "fd00::5", 80,
             "direct"},
        Case{"CIDRv4", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.200.3.4", 80, "direct"},
        Case{"CIDRv4Outside", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.0.0.1", 80,
             "http://p:1"},
        Case{"CIDRv4OddPrefix", {{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.4.0/22"}}, "http", "192.168.7.255",
             80, "direct"},
        Case{"CIDRv4OddPrefixOutside", {{"HTTP_PROXY", kP}, {"NO_PROXY", "192.168.4.0/22"}}, "http",
             "192.168.8.0", 80, "http://p:1"},
        Case{"CIDRv6", {{"HTTP_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "http", "fd12::1", 80, "direct"},
        Case{"CIDRDoesNotMatchNames", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "ten.example",
             80, "http://p:1"},
        Case{"DomainDoesNotMatchIP", {{"HTTP_PROXY", kP}, {"NO_PROXY", "0.0.5"}}, "http", "10.0.0.5", 80,
             "http://p:1"},
        Case{"LowerCaseNoProxy", {{"HTTP_PROXY", kP}, {"no_proxy", "foo.com"}}, "http", "foo.com", 80,
             "direct"},
        Case{"UpperNoProxyWins", {{"HTTP_PROXY", kP}, {"NO_PROXY", "bar.com"}, {"no_proxy", "foo.com"}}, "http",
             "foo.com", 80, "http://p:1"},
        Case{"MalformedEntriesIgnored", {{"HTTP_PROXY", kP}, {"NO_PROXY", ":80,,[,.,foo.com"}}, "http",
             "foo.com", 80, "direct"}),
    CaseName);

TEST(ProxyTest, TextsNeverCarryCredentials) {
  ScopedEnv env;
  env.ClearProxies().Set("HTTPS_PROXY", "socks5h://user:hunter2@[fd00::7]:1081");
  auto r = FromEnvironment("https", "api.example.com", 443);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->CurlURL(), "socks5h://[fd00::7]:1081");
  EXPECT_EQ((*r)->Redacted(), "socks5h://[fd00::7]:1081");
  EXPECT_EQ((*r)->password, "hunter2");
}

TEST(ProxyTest, CurlCredentialsSurviveCurlsDecoding) {
  ScopedEnv env;
  env.ClearProxies().Set("HTTP_PROXY", "socks5h://b%40b:p%25w%3Ax%2Fy@s.corp");
  auto r = FromEnvironment("http", "api.example.com", 80);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->user, "b@b");
  EXPECT_EQ((*r)->password, "p%w:x/y");
  EXPECT_EQ((*r)->CurlUserName(), "b%40b");
  EXPECT_EQ((*r)->CurlPassword(), "p%25w%3Ax%2Fy");
}

TEST(ProxyTest, PercentEncodeKeepsOnlyUnreservedAndRoundTripsEveryByte) {
  EXPECT_EQ(PercentEncode(""), "");
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("p@ss:w/rd% ?#"), "p%40ss%3Aw%2Frd%25%20%3F%23");
  EXPECT_EQ(PercentEncode("\xC3\xA9\xFF"), "%C3%A9%FF");

  // Whatever a user name or password holds, its encoded form read back from a
  // proxy address gives the same bytes.
  std::string every;
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  ScopedEnv env;
  env.ClearProxies().Set("HTTP_PROXY",
                         "http://" + PercentEncode(every) + ":" + PercentEncode(every) + "@h:3128");
  auto r = FromEnvironment("http", "api.example.com", 80);
  ASSERT_TRUE(r && *r) << (r ? "direct" : r.error().message());
  EXPECT_EQ((*r)->user, every);
  EXPECT_EQ((*r)->password, every);
}

TEST(ProxyTest, ErrorsNeverCarryTheValue) {
  // The value may hold a password; an error must not repeat it.
  for (const char* value : {"http://u:hunter2@h:bad", "http://u:hunter2%@h", "socks4://u:hunter2@h",
                            "http://u:hunter2@[fd00::1"}) {
    ScopedEnv env;
    env.ClearProxies().Set("HTTP_PROXY", value);
    auto r = FromEnvironment("http", "api.example.com", 80);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace talvoro::proxy
