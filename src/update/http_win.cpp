/*
 * Performs one HTTPS GET through blocking WinHTTP calls and returns the collected body. perform()
 * splits the address, picks a proxy from the user's settings, and opens a session, a connection
 * and a request, whose owners close them in reverse order. A send loop then handles resends and at
 * most one proxy sign-in. Only a 2xx answer gets as far as the read loop, which feeds a
 * BodyCollector that applies the size bounds and calls the sink. windows.h has to come before
 * winhttp.h, which uses its types.
 */
#include <windows.h>

#include <winhttp.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "base/utf8.hpp"
#include "update/http.hpp"
#include "update/http_internal.hpp"
#include "update/progress.hpp"

namespace dornix::update {

namespace {

// HINTERNET is a plain void pointer, hence the unique_ptr of void below; a null handle is never
// passed to the closer.
struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own codes carry their texts in its module, the rest in the system's table.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call allocate the text and store its address in `buffer`, which
  // explains the odd cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // as no arguments are supplied for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // This handle is not counted, so it needs no release. If it is null, the system's table is tried
  // instead.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) module = GetModuleHandleW(L"winhttp.dll");
  flags |= module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = base::narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && std::strchr(" \t\r\n.", text.back()) != nullptr) text.pop_back();
  // Keeps the message useful when no text is found: code 12345 would read "error 12345".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// How often one request is sent again when WinHTTP asks for it (ERROR_WINHTTP_RESEND_REQUEST).
constexpr int kResendsAtMost = 3;

// WinHTTP takes a timeout of 0 as endless, so zero and negative values become 1 ms. 15 s gives
// 15000, and anything above 2147483647 is capped to fit an int.
int clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  return ms.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms.count());
}

// The proxy for one address, by the user's own settings: auto-detection (WPAD) or a PAC
// address first, then a named proxy; with none of them, the system's WinHTTP configuration.
struct ProxyChoice {
  // Stays in force when the user's settings cannot be read or name no proxy; the two strings count
  // only with named-proxy access.
  DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::wstring proxy, bypass;
};

// Copies a string that WinHTTP allocated and frees it, as its caller must. The field is set to
// null, so a second call gives an empty string and not a double free.
std::wstring take_global(LPWSTR& text) {
  std::wstring out = text ? text : L"";
  if (text) GlobalFree(text);
  text = nullptr;
  return out;
}

// An automatic lookup that succeeds settles the matter, even when its answer is to use no proxy.
// If it fails, the named proxy is next, then the default.
ProxyChoice choose_proxy(const std::wstring& url, const std::wstring& agent, int connect_ms, int stall_ms) {
  ProxyChoice choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return choice;
  // All three strings are taken before any branch, so none leaks on an early return.
  const std::wstring script = take_global(user.lpszAutoConfigUrl);
  const std::wstring named = take_global(user.lpszProxy), named_bypass = take_global(user.lpszProxyBypass);
  if (user.fAutoDetect || !script.empty()) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (user.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      // Only the pointer is stored, so `script` has to live until the lookup is done.
      options.lpszAutoConfigUrl = script.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    // A session of its own for the lookup: it goes direct, because the proxy for the real session
    // is not known yet.
    Internet resolver(
        WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (resolver) WinHttpSetTimeouts(resolver.get(), connect_ms, connect_ms, stall_ms, stall_ms);
    WINHTTP_PROXY_INFO found{};
    if (resolver && WinHttpGetProxyForUrl(resolver.get(), url.c_str(), &options, &found)) {
      choice.proxy = take_global(found.lpszProxy);
      choice.bypass = take_global(found.lpszProxyBypass);
      // A script that answers DIRECT ends up as no proxy here, and the proxy named in the settings
      // is then not used.
      choice.access = found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !choice.proxy.empty()
                          ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                          : WINHTTP_ACCESS_TYPE_NO_PROXY;
      return choice;
    }
  }
  if (!named.empty()) {
    choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    choice.proxy = named;
    choice.bypass = named_bypass;
  }
  return choice;
}

// The address's fragment belongs to the client, never to the request line.
std::wstring request_path(const URL_COMPONENTS& parts) {
  // The parts point into the full address and are not null-terminated, so their lengths must be
  // used.
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // "/a/b" with "?v=2#top" becomes "/a/b?v=2"; without a '#', find gives npos and the whole string
  // stays.
  path = path.substr(0, path.find(L'#'));
  return path.empty() ? L"/" : path;
}

}  // namespace

base::Expected<PackageBytes> perform(const HttpRequest& request, const ChunkSink* on_chunk,
                                     std::string_view default_accept, bool download) {
  // Takes the code as an argument so that GetLastError() is read before building the text can
  // overwrite it.
  const auto failed = [&](DWORD code) {
    return base::Error{"the request to " + request.url + " failed: " + error_text(code)};
  };
  // The steady clock does not jump when the system time is set.
  const auto deadline = std::chrono::steady_clock::now() + request.limits.total_timeout;

  // `parts` will point into this string, so it must stay alive and unchanged until host and path
  // are copied out.
  std::wstring url = base::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A null pointer with a non-zero length asks WinHttpCrackUrl for a pointer into the address
  // instead of a copy.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return base::Error{"the request to " + request.url + " failed: the address is not valid"};
  if (parts.nScheme != INTERNET_SCHEME_HTTPS)
    return base::Error{"the request to " + request.url + " failed: only https is allowed"};
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path = request_path(parts);

  const int connect_ms = clamp_ms(request.limits.connect_timeout);
  // No single wait should outlast the whole request: a stall limit of 60 s with a total of 30 s
  // gives 30000 ms.
  const int stall_ms =
      clamp_ms(std::min<std::chrono::milliseconds>(request.limits.stall_timeout, request.limits.total_timeout));
  const std::wstring agent = base::widen(request.user_agent);
  // The fragment is cut here as well, so a proxy script does not see it.
  const ProxyChoice proxy = choose_proxy(url.substr(0, url.find(L'#')), agent, connect_ms, stall_ms);
  const bool named = proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  Internet session(WinHttpOpen(agent.c_str(), proxy.access, named ? proxy.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                               named && !proxy.bypass.empty() ? proxy.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed(GetLastError());
  // TLS 1.2 and 1.3 only; a system that does not know 1.3 is asked for 1.2, one that knows
  // neither flag keeps its own choice.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  // In order: name lookup, connect, send, receive.
  WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms);
  // A redirect may lead to https only, five times at most.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  DWORD redirects = 5;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));

  // nPort is the port in the address, or 443 when an https address gives none.
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed(GetLastError());
  // The secure flag is what turns TLS on. With the default accept types WinHTTP adds no Accept
  // header, so the one built below is the only one.
  Internet req(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!req) return failed(GetLastError());

  std::wstring headers;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (is_accept_header(name)) has_accept = true;
    headers += base::widen(name) + L": " + base::widen(value) + L"\r\n";
  }
  if (!has_accept) headers += L"Accept: " + base::widen(default_accept) + L"\r\n";
  // A proxy that asks for a sign-in gets the signed-in user's own (Negotiate or NTLM), as the
  // system's own clients give it, through the proxy-only credentials below; the user is never
  // asked for a password, none is kept. The automatic logon policy keeps its default, so no
  // server, nor any host a redirect leads to, is given them unasked.
  DWORD status = 0;
  bool signed_in = false;
  // `resends` covers the whole exchange and does not restart after a sign-in: three requests to
  // resend are met, the fourth is an error.
  for (int resends = 0;;) {
    if (!WinHttpSendRequest(req.get(), headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_WINHTTP_RESEND_REQUEST) return failed(error);
      // A step of the sign-in needs the same request sent again; a few times at most.
      if (++resends > kResendsAtMost)
        return base::Error{"the request to " + request.url +
                           " failed: WinHTTP asked for it to be sent again more than " +
                           std::to_string(kResendsAtMost) + " times"};
      continue;
    }
    DWORD size = sizeof(status);
    // The number flag has the status written as a DWORD instead of text.
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(GetLastError());
    if (status != HTTP_STATUS_PROXY_AUTH_REQ) break;
    const auto refused = [&](std::string_view why) {
      return base::Error{"the request to " + request.url + " failed: the proxy " + std::string(why) +
                         " (407 Proxy Authentication Required)"};
    };
    // A second 407 after the credentials were set means they were turned down; without this test
    // the loop could go on for ever.
    if (signed_in) return refused("refused the signed-in user's credentials");
    DWORD schemes = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(req.get(), &schemes, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY)
      return refused("asks for a sign-in but offers no way to give it");
    // Negotiate is preferred to NTLM. A proxy that offers only Basic gives 0 and is refused below.
    const DWORD scheme = (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                         : (schemes & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                   : 0;
    if (scheme == 0) return refused("asks for a user name and password, which the update check never gives");
    // No name and no password: the credentials of the user this process runs as.
    if (!WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr))
      return failed(GetLastError());
    // The loop now sends the same request again, this time with the credentials.
    signed_in = true;
  }
  // Stops before any of the body is read, so the sink never sees an error page.
  if (status < 200 || status > 299) return base::Error{status_error(static_cast<long>(status), download)};

  // Read as text, because the number flag would give only 32 bits. If the header is absent this
  // stays empty, and the body is held to the request's bound alone.
  std::optional<std::uint64_t> announced;
  wchar_t length[64] = {0};
  // Counted in bytes both ways: "1024" comes back as 8, which makes 4 characters.
  DWORD length_size = sizeof(length);
  if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length, &length_size,
                          WINHTTP_NO_HEADER_INDEX))
    announced = parse_announced_size(base::narrow(std::wstring_view(length, length_size / sizeof(wchar_t))));

  BodyCollector collector(request.limits.max_body_bytes, on_chunk);
  if (auto started = collector.start(announced); !started) return started.failure();
  // 256 KiB on the heap, also the largest chunk the sink can get.
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    // The receive timeout limits one wait only, so a server that keeps sending a little at a time
    // would never trip it; this check ends such a transfer.
    if (std::chrono::steady_clock::now() > deadline) return failed(ERROR_WINHTTP_TIMEOUT);
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return failed(GetLastError());
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    if (auto taken = collector.take(std::span(buffer.data(), got)); !taken) return taken.failure();
  }
  PackageBytes& body = collector.body();
  // A body cut short can look like a normal end: 600 bytes of 1000 announced fail here. One that
  // is too long was already refused by take().
  if (announced && body.size() < *announced)
    return base::Error{"the request to " + request.url + " failed: the body ended before the " +
                       std::to_string(*announced) + " bytes announced"};
  // `body` is a reference into the collector, so without the move the whole package would be
  // copied.
  return std::move(body);
}

}  // namespace dornix::update
