/*
 * Turns HTML templates into session pages and keeps the factory for the main form.
 * TWebAppForm::Render passes its name and the context to the template processor, whose Render
 * finds and reads the file and whose Process edits the text. Process works in a fixed order:
 * framework tags, then the session script, then nonces, then hidden form fields. The factory sits
 * in a registry behind a mutex, while rendering touches only its arguments and the processor's own
 * settings.
 */
#include "platform/web/AppForm.h"

#include <mutex>

#include "platform/os/Mutex.h"
#include "platform/web/FileNames.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {

namespace {

// The factory is replaced and copied under the mutex, as sessions may ask for a form while another
// thread registers one.
struct TFormRegistry {
  os::TMutex mutex;
  TWebFormFactory mainForm DORV_GUARDED_BY(mutex);
};

TFormRegistry& Registry() {
  static TFormRegistry registry;
  return registry;
}

// Only `text` is folded, so `what` must be given in lower case: "</head>" finds "</HEAD>", but
// searching for "</HEAD>" would find nothing.
std::size_t FindNoCase(const std::string& text, const std::string& what, std::size_t from) {
  for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < what.size() && same; ++j) {
      char a = text[i + j], b = what[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == b;
    }
    if (same) return i;
  }
  return std::string::npos;
}

// Value of a framework tag, or nullopt for a name the framework does not know.
std::optional<std::string> TagValue(const std::string& tag, const std::string& formName,
                                    const TWebRenderContext& ctx) {
  if (tag == "SessionID") return ctx.SessionID;
  if (tag == "PageSequence") return std::to_string(ctx.PageSequence);
  if (tag == "AppURL") return HtmlEscape(ctx.AppURL);
  if (tag == "FormAction") return HtmlEscape(ctx.FormAction);
  if (tag == "FilesURL") return HtmlEscape(ctx.FilesURL);
  if (tag == "FormName") return HtmlEscape(formName);
  // Differs from a known tag with an empty value: that one vanishes from the page, while an
  // unknown tag stays in it.
  return std::nullopt;
}

// Builds a quoted script literal: a"b<c becomes "a\"b\x3Cc". Control characters turn into blanks
// because a raw line break would end the literal with a syntax error.
std::string JsString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '<') {
      out += "\\x3C";  // never closes the script element
    } else if (static_cast<unsigned char>(c) < 32) {
      out += ' ';
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Inserts `attribute` (with its leading blank) after the name of every `<name` start tag.
void AddToStartTags(std::string& html, const std::string& name, const std::string& attribute) {
  const std::string open = "<" + name;
  // The search resumes one character on, so an insertion behind the current position cannot make
  // the same tag match again.
  for (std::size_t at = FindNoCase(html, open, 0); at != std::string::npos;
       at = FindNoCase(html, open, at + 1)) {
    const std::size_t end = at + open.size();
    char next = end < html.size() ? html[end] : '\0';
    // For the name "script", "<script>" and "<script src" pass, while "<scripts>" does not. A name
    // that ends the text gives '\0' and is skipped too.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') {
      continue;  // another element whose name begins the same way
    }
    html.insert(end, attribute);
  }
}

}  // namespace

// default-src 'none' shuts whatever fetch kind has no directive of its own. form-action,
// frame-ancestors and base-uri do not fall back to default-src, so they must be spelled out.
std::string PagePolicy(const std::string& nonce) {
  const std::string source = "'nonce-" + nonce + "'";
  return "default-src 'none'; script-src " + source + "; style-src " + source +
         "; img-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
         "base-uri 'none'";
}

std::string TWebTemplateProcessorHTML::Render(const std::string& formName,
                                             const TWebRenderContext& ctx) const {
  std::string file = Default.empty() ? formName + ".html" : Default;
  // Folder and file are looked up in two steps, so each may differ in case from the settings. A
  // failed step leaves the path empty and ends in the same error as an unreadable file.
  std::string dir = FindEntryNoCase(ctx.AppPath, TemplateDir);
  std::string path = dir.empty() ? std::string() : FindEntryNoCase(dir, file);
  std::optional<std::string> html;
  if (!path.empty()) html = ReadWholeFile(path);
  if (!html) throw EWebError("Template file not found: " + TemplateDir + "/" + file);
  return Process(*html, formName, ctx);
}

std::string TWebTemplateProcessorHTML::Process(const std::string& html, const std::string& formName,
                                              const TWebRenderContext& ctx) const {
  const std::string open = "{%", close = "%}";  // ttFramework, the one tag syntax
  std::string out;
  out.reserve(html.size() + 512);
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t start = html.find(open, pos);
    if (start == std::string::npos) break;
    std::size_t end = html.find(close, start + open.size());
    // An opening mark without a closing one ends the replacing; the remainder is copied as it
    // stands after the loop.
    if (end == std::string::npos) break;
    // The text between the marks is taken exactly, so "{% FormName %}" with blanks is an unknown
    // tag and stays in the page.
    std::string tag = html.substr(start + open.size(), end - start - open.size());
    std::optional<std::string> value = TagValue(tag, formName, ctx);
    out.append(html, pos, start - pos);
    if (value) {
      out += *value;
    } else {
      out.append(html, start, end + close.size() - start);  // not ours: left as written
    }
    // Continues in the source behind the tag, so a value that itself contains "{%" is not expanded
    // again.
    pos = end + close.size();
  }
  out.append(html, pos, std::string::npos);

  // Session fields: script variables in the head, hidden fields in every form.
  std::string script = "<script type=\"text/javascript\">var WebSessionID = " +
                       JsString(ctx.SessionID) + "; var WebPageSequence = " +
                       std::to_string(ctx.PageSequence) + "; var WebAppURL = " + JsString(ctx.AppURL) +
                       "; var WebFormAction = " + JsString(ctx.FormAction) +
                       "; var WebFilesURL = " + JsString(ctx.FilesURL) + ";</script>\n";
  // The script goes in at the end of the head; a template without "</head>" gets it at the very
  // start.
  std::size_t head = FindNoCase(out, "</head>", 0);
  out.insert(head == std::string::npos ? 0 : head, script);
  // Must follow the insertion above, or the framework's own script would lack the nonce and the
  // page policy would block it.
  if (!ctx.Nonce.empty()) {
    const std::string mark = " nonce=\"" + HtmlEscape(ctx.Nonce) + "\"";
    AddToStartTags(out, "script", mark);
    AddToStartTags(out, "style", mark);
  }

  const std::string hidden = "<input type=\"hidden\" name=\"IW_SessionID\" value=\"" +
                             HtmlEscape(ctx.SessionID) +
                             "\"><input type=\"hidden\" name=\"PageSequence\" value=\"" +
                             std::to_string(ctx.PageSequence) + "\">";
  // Each form gets the fields, so a submit from whichever form carries the session and sequence
  // number.
  for (std::size_t at = FindNoCase(out, "<form", 0); at != std::string::npos;
       at = FindNoCase(out, "<form", at + 1)) {
    char next = at + 5 < out.size() ? out[at + 5] : '\0';
    // Skips elements such as "<formula>" that merely begin with the same letters.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    std::size_t gt = out.find('>', at);
    if (gt == std::string::npos) break;
    // The fields go directly behind the form's start tag; a tag without '>' has ended the loop
    // already.
    out.insert(gt + 1, hidden);
  }
  return out;
}

std::string TWebAppForm::Render(const TWebRenderContext& ctx) const {
  // The empty page still runs through Process and so carries the session script.
  if (LayoutMgr == nullptr) {
    TWebTemplateProcessorHTML plain;
    return plain.Process("<html><head></head><body></body></html>", name_, ctx);
  }
  return LayoutMgr->Render(name_, ctx);
}

void RegisterMainFormClass(TWebFormFactory factory) {
  os::TLockGuard guard(Registry().mutex);
  Registry().mainForm = std::move(factory);
}

std::unique_ptr<TWebAppForm> CreateMainForm() {
  // The factory is copied under the lock and called after its release, so building a form does not
  // block other sessions or a registration.
  TWebFormFactory factory;
  {
    os::TLockGuard guard(Registry().mutex);
    factory = Registry().mainForm;
  }
  return factory ? factory() : nullptr;
}

}  // namespace dorv
