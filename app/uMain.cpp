#include "app/uMain.h"

namespace dorv {

TIWMainForm::TIWMainForm() : TIWAppForm("IWMainForm") {
  Width = 555;
  Height = 400;
  IWTemplateProcessorHTML1.TagType = TIWTemplateTagType::ttFramework;
  IWTemplateProcessorHTML1.RenderStyles = true;
  LayoutMgr = &IWTemplateProcessorHTML1;
}

void TIWMainForm::SetAsMainForm() {
  RegisterMainFormClass([] { return std::make_unique<TIWMainForm>(); });
}

namespace {

// Unit initialisation: before the controller's unit and before the module's start routine.
struct TUMainInitialization {
  TUMainInitialization() { TIWMainForm::SetAsMainForm(); }
};
__attribute__((init_priority(1001))) TUMainInitialization gUMainInitialization;

}  // namespace

}  // namespace dorv
