// The API server's side of `register` for the security tests: sign-in
// answers the suite's access token, registration node "n-1" with the suite's
// node key (tests/support/secrets.h).
#pragma once

#include <string>

#include "tests/support/http_double.h"
#include "tests/support/secrets.h"

namespace talvoro::testing {

inline HttpResponse RegistrationAnswer(const HttpRequest& r) {
  HttpResponse a;
  const bool registration = r.target.ends_with("/register");
  a.status = registration ? 201 : 200;
  a.body = registration ? R"({"nodeId":"n-1","nodeKey":")" + std::string(kNodeKey) + R"("})"
                        : R"({"accessToken":")" + std::string(kAccessToken) + R"("})";
  return a;
}

}  // namespace talvoro::testing
