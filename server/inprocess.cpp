// vexaConnect: the in-process connection with the interpreter's hooks installed.
#include "server/inprocess.h"

#include "server/script/scripting.h"

extern "C" int vexaConnect(const char* host) {
  install_scripting();
  return connect_in_process(host);
}
