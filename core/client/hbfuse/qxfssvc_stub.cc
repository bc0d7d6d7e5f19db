/*
 * Builds the drive information document in a static string: qxfs__driveInfoBegin writes its
 * opening lines, and qxfs__driveInfoEnd closes it and passes it to qxfs__setDriveInfo.
 */
#include "hbfuse/qxfssvc.h"
#include <string>
#include "hbfuse/qxfsnode.h"
static std::string doc;
void qxfssvc__setSkip(const char *, int) {}
void qxfssvc__setAgentURL(const char *) {}
void qxfs__driveInfoBegin(const char *d, const char *s, bool t, bool j) {
  doc = "<ZX4417Drive>\n  <version>4.5.5.14</version>\n";
  // Checked in order: device with service, then device with token, then shares; otherwise
  // multiservice.
  if (d && s) doc += std::string("  <deviceid>") + d + "</deviceid>\n  <serviceid>" + s + "</serviceid>\n";
  else if (t && d) doc += std::string("  <deviceid>") + d + "</deviceid>\n";
  else if (j) doc += "  <shared>1</shared>\n"; else doc += "  <multiservice></multiservice>\n";
}
void qxfs__driveInfoEnd() { doc += "</ZX4417Drive>\n"; qxfs__setDriveInfo(doc.c_str()); }
