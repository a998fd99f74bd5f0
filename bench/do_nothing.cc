// Links the same libraries as talvoro-node and only sleeps: the baseline for
// the idle memory of a connected node. Referencing one symbol of each library
// keeps the linker from dropping it. With the argument "init" it first makes
// the one library set-up talvoro-node makes at start (libcurl's, which also
// initialises OpenSSL), so that the two can be told apart.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <utf8proc.h>
#include <yaml.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "init") curl_global_init(CURL_GLOBAL_DEFAULT);
  volatile bool never = argc > 1000;
  if (never) {
    curl_easy_init();
    SSL_CTX_new(TLS_client_method());
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    std::puts(utf8proc_version());
  }
  for (;;) pause();
}
