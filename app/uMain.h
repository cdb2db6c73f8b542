// TIWMainForm is the application's one page: no controls of its own, its whole content comes
// from its HTML template (Templates/IWMainForm.html of the installation), rendered by its
// template processor with the framework's tag syntax.
#pragma once

#include "platform/web/AppForm.h"

namespace dorv {

class TIWMainForm : public TIWAppForm {
 public:
  TIWMainForm();

  // Registers this class as the form every new session shows.
  static void SetAsMainForm();

  TIWTemplateProcessorHTML IWTemplateProcessorHTML1;
};

}  // namespace dorv
