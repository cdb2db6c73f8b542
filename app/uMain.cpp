#include "app/uMain.h"

namespace dorv {

TWebMainForm::TWebMainForm() : TWebAppForm("WebMainForm") {
  Width = 555;
  Height = 400;
  WebTemplateProcessorHTML1.TagType = TWebTemplateTagType::ttFramework;
  WebTemplateProcessorHTML1.RenderStyles = true;
  LayoutMgr = &WebTemplateProcessorHTML1;
}

void TWebMainForm::SetAsMainForm() {
  RegisterMainFormClass([] { return std::make_unique<TWebMainForm>(); });
}

namespace {

// Unit initialisation: before the controller's unit and before the module's start routine.
struct TUMainInitialization {
  TUMainInitialization() { TWebMainForm::SetAsMainForm(); }
};
__attribute__((init_priority(1001))) TUMainInitialization gUMainInitialization;

}  // namespace

}  // namespace dorv
