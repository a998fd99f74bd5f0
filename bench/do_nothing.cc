// Links the same libraries as talvoro-node and only sleeps: the baseline for
// the idle memory of a connected node. Referencing one symbol of each library
// keeps the linker from dropping it.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <utf8proc.h>
#include <yaml.h>

#include <cstdio>

int main(int argc, char**) {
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
