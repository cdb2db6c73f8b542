// TWebMainForm is the application's one page: no controls of its own, its whole content comes
// from its HTML template (Templates/WebMainForm.html of the installation), rendered by its
// template processor with the framework's tag syntax.
#pragma once

#include "platform/web/AppForm.h"

namespace dorv {

class TWebMainForm : public TWebAppForm {
 public:
  TWebMainForm();

  // Registers this class as the form every new session shows.
  static void SetAsMainForm();

  TWebTemplateProcessorHTML WebTemplateProcessorHTML1;
};

}  // namespace dorv
