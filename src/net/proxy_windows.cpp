// The proxy of Windows' own settings, read with WinHTTP: the user's Internet settings (a fixed
// proxy and its bypass list, an automatic-configuration script, automatic discovery), then the
// machine-wide WinHTTP proxy.

#ifdef _WIN32

#include <memory>
#include <optional>
#include <string>

#include <windows.h>
#include <winhttp.h>

#include "net/proxy.h"

namespace pelko::net {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  }
  return out;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

// WinHTTP hands out strings that the caller frees with GlobalFree.
struct GlobalText {
  wchar_t* text = nullptr;
  GlobalText() = default;
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text != nullptr) ::GlobalFree(text);
  }
  std::string Utf8() const { return Narrow(text); }
};

struct SessionCloser {
  void operator()(void* session) const { ::WinHttpCloseHandle(session); }
};

// The one WinHTTP session that runs configuration scripts; it keeps what it fetched and found.
HINTERNET ScriptSession() {
  static const std::unique_ptr<void, SessionCloser> session(::WinHttpOpen(
      L"PelkoPatchingTool", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  return session.get();
}

std::string SchemeOf(const std::string& url) {
  const auto mark = url.find("://");
  return mark == std::string::npos ? std::string() : url.substr(0, mark);
}

// A choice for the address `list` names for `url`, or direct when it names none for its scheme.
ProxyChoice Named(const std::string& url, const std::string& list, ProxySource source) {
  ProxyChoice choice;
  choice.source = source;
  choice.proxy = WindowsProxyFor(list, SchemeOf(url));
  if (!choice.proxy.empty()) choice.shown = ProxyHostPort(choice.proxy);
  return choice;
}

// What the automatic configuration (a script's address, discovery, or both) gives `url`; nullopt
// when it gives nothing, so the fixed proxy of the same settings applies.
std::optional<ProxyChoice> AutoConfigured(const std::string& url, const std::string& scriptUrl, bool detect) {
  HINTERNET session = ScriptSession();
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const std::wstring script = Wide(scriptUrl);
  if (!scriptUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // A script behind authentication is fetched as the logged-on user.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session, Wide(url).c_str(), &options, &info)) return std::nullopt;
  GlobalText proxy;
  GlobalText bypass;
  proxy.text = info.lpszProxy;
  bypass.text = info.lpszProxyBypass;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    ProxyChoice direct;
    direct.source = ProxySource::AutoConfiguration;
    return direct;
  }
  return Named(url, proxy.Utf8(), ProxySource::AutoConfiguration);
}

}  // namespace

std::optional<ProxyChoice> SystemProxy(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    GlobalText script;
    GlobalText proxy;
    GlobalText bypass;
    script.text = user.lpszAutoConfigUrl;
    proxy.text = user.lpszProxy;
    bypass.text = user.lpszProxyBypass;
    if (user.fAutoDetect || script.text != nullptr) {
      if (auto found = AutoConfigured(url, script.Utf8(), user.fAutoDetect != FALSE)) return found;
    }
    if (proxy.text != nullptr) {
      if (WindowsBypassMatches(url, bypass.Utf8())) {
        ProxyChoice direct;
        direct.source = ProxySource::WindowsSettings;
        return direct;
      }
      ProxyChoice named = Named(url, proxy.Utf8(), ProxySource::WindowsSettings);
      if (!named.proxy.empty()) return named;
    }
  }
  WINHTTP_PROXY_INFO machine{};
  if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
    GlobalText proxy;
    GlobalText bypass;
    proxy.text = machine.lpszProxy;
    bypass.text = machine.lpszProxyBypass;
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.text != nullptr) {
      if (WindowsBypassMatches(url, bypass.Utf8())) {
        ProxyChoice direct;
        direct.source = ProxySource::MachineWide;
        return direct;
      }
      ProxyChoice named = Named(url, proxy.Utf8(), ProxySource::MachineWide);
      if (!named.proxy.empty()) return named;
    }
  }
  return std::nullopt;
}

}  // namespace pelko::net

#endif  // _WIN32
