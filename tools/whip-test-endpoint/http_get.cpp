/*
 * Runs one GET under a ten-second limit, gathering status and body through two callbacks into
 * locals.
 */
#include "whip-test-endpoint/http_get.h"

#include <chrono>
#include <string_view>

#include "http/client.h"

namespace velto::whipsink_test {

std::optional<std::string> HttpGet(const std::string& url) {
  const http::Client client;
  const auto ctx = http::Context::WithTimeout(http::Context(), std::chrono::seconds(10));
  int status = 0;
  std::string body;
  auto head = client.Do(
      ctx, {.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
      [&](const http::Head& h) -> Status {
        status = h.status;
        return Ok();
      },
      [&](std::string_view chunk) -> Result<bool> {
        body.append(chunk);
        return true;
      });
  // Chunks are gathered whatever the status, so an error page, or a body cut short by a failure,
  // is discarded here.
  if (!head || status != 200) return std::nullopt;
  return body;
}

}  // namespace velto::whipsink_test
