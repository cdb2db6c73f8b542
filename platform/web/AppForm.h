// Application forms. A TWebAppForm is one page of a web session; its layout manager, a
// TWebTemplateProcessorHTML, makes the page from the form's HTML template file and replaces the
// framework's tags in it. The framework writes the session identifier and the page sequence
// number into every page (script variables and hidden form fields). A form belongs to its
// session and is used only by the thread holding the session's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dorv {

// The framework's own tag syntax, {%Name%}, is the one kind of tag.
enum class TWebTemplateTagType { ttFramework };

// What the framework knows of the page being rendered.
struct TWebRenderContext {
  std::string AppPath;     // folder of the module, ending in '/'
  std::string SessionID;
  int PageSequence = 0;
  std::string AppURL;      // URL of the application, ending in '/'
  std::string FormAction;  // URL a form of the page submits to
  std::string FilesURL;    // URL of the internal files folder, ending in '/'
  std::string Nonce;       // marks the page's own script and style elements; empty: unmarked
};

// The policy of a page rendered with `nonce`: only its own (marked) script and style elements
// run, it fetches and submits to its own origin only, shows images of its own origin (its icon),
// sets no base address and is framed by no page.
std::string PagePolicy(const std::string& nonce);

class TWebTemplateProcessorHTML {
 public:
  TWebTemplateTagType TagType = TWebTemplateTagType::ttFramework;
  bool RenderStyles = true;
  std::string TemplateDir = "Templates";  // below the module's folder
  std::string Default;                    // template file; empty: the form's name + ".html"

  // The page from the template file; raises EWebError when the file is missing.
  std::string Render(const std::string& formName, const TWebRenderContext& ctx) const;
  // Replaces the framework's tags and adds the session fields to `html`; with a nonce in `ctx`,
  // every <script> and <style> element of the page carries it.
  std::string Process(const std::string& html, const std::string& formName,
                      const TWebRenderContext& ctx) const;
};

class TWebAppForm {
 public:
  explicit TWebAppForm(std::string name) : name_(std::move(name)) {}
  virtual ~TWebAppForm() = default;
  TWebAppForm(const TWebAppForm&) = delete;
  TWebAppForm& operator=(const TWebAppForm&) = delete;

  const std::string& Name() const { return name_; }

  int Width = 0;
  int Height = 0;
  std::string Title;
  TWebTemplateProcessorHTML* LayoutMgr = nullptr;  // owned by the derived form

  // The page of this form; a form without a layout manager renders an empty page.
  virtual std::string Render(const TWebRenderContext& ctx) const;

 private:
  std::string name_;
};

using TWebFormFactory = std::function<std::unique_ptr<TWebAppForm>()>;

// Registers the class of the form a new session shows; a later registration replaces it.
void RegisterMainFormClass(TWebFormFactory factory);
// A new main form, or null when none is registered.
std::unique_ptr<TWebAppForm> CreateMainForm();

}  // namespace dorv
