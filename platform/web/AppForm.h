// Application forms. A TIWAppForm is one page of a web session; its layout manager, a
// TIWTemplateProcessorHTML, makes the page from the form's HTML template file and replaces the
// framework's tags in it. The framework writes the session identifier and the page sequence
// number into every page (script variables and hidden form fields). A form belongs to its
// session and is used only by the thread holding the session's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dorv {

enum class TIWTemplateTagType { ttIntraWeb, ttBorland, ttFramework };

// What the framework knows of the page being rendered.
struct TIWRenderContext {
  std::string AppPath;     // folder of the module, ending in '/'
  std::string SessionID;
  int TrackID = 0;
  std::string AppURL;      // URL of the application, ending in '/'
  std::string FormAction;  // URL a form of the page submits to
  std::string FilesURL;    // URL of the internal files folder, ending in '/'
};

class TIWTemplateProcessorHTML {
 public:
  TIWTemplateTagType TagType = TIWTemplateTagType::ttFramework;
  bool RenderStyles = true;
  std::string TemplateDir = "Templates";  // below the module's folder
  std::string Default;                    // template file; empty: the form's name + ".html"

  // The page from the template file; raises EIWException when the file is missing.
  std::string Render(const std::string& formName, const TIWRenderContext& ctx) const;
  // Replaces the framework's tags and adds the session fields to `html`.
  std::string Process(const std::string& html, const std::string& formName,
                      const TIWRenderContext& ctx) const;
};

class TIWAppForm {
 public:
  explicit TIWAppForm(std::string name) : name_(std::move(name)) {}
  virtual ~TIWAppForm() = default;
  TIWAppForm(const TIWAppForm&) = delete;
  TIWAppForm& operator=(const TIWAppForm&) = delete;

  const std::string& Name() const { return name_; }

  int Width = 0;
  int Height = 0;
  std::string Title;
  TIWTemplateProcessorHTML* LayoutMgr = nullptr;  // owned by the derived form

  // The page of this form; a form without a layout manager renders an empty page.
  virtual std::string Render(const TIWRenderContext& ctx) const;

 private:
  std::string name_;
};

using TIWFormFactory = std::function<std::unique_ptr<TIWAppForm>()>;

// Registers the class of the form a new session shows; a later registration replaces it.
void RegisterMainFormClass(TIWFormFactory factory);
// A new main form, or null when none is registered.
std::unique_ptr<TIWAppForm> CreateMainForm();

}  // namespace dorv
