/*
 * Puts a ServingStatus into words. While serving, the sentence names only the place, and cause and
 * detail go unread. Otherwise a reason follows the place: the detail alone, or a fixed text for
 * the cause with the detail in brackets.
 */
#include "core/serving_status.h"

namespace {

const char* CauseText(ServeCause cause) {
  switch (cause) {
    case ServeCause::kNone:
      return "";
    case ServeCause::kNoDevice:
      return "the connection string names no device (DEVICE=TCP/IP; or DEVICE=SERIELL;PORT=COMn;)";
    case ServeCause::kBadConnection:
      return "the connection string cannot be used";
    case ServeCause::kPortInUse:
      return "the port is in use by another program";
    case ServeCause::kAddressNotHere:
      return "the listening address is not an address of this machine";
    case ServeCause::kNoSuchDevice:
      return "there is no device behind it";
    case ServeCause::kDeviceBusy:
      return "another program has the device open";
    case ServeCause::kPermission:
      return "permission denied";
    case ServeCause::kLineLost:
      return "the line was lost; opening it again";
    case ServeCause::kStopped:
      return "stopped";
    case ServeCause::kOther:
      return "the system refused it";
  }
  return "";
}

}  // namespace

std::string DescribeServingStatus(const ServingStatus& status) {
  if (status.serving) {
    return std::string(status.serialLine ? "serving a station on " : "serving stations on ") +
           status.where;
  }
  std::string text = "not serving";
  if (!status.where.empty()) text += " on " + status.where;
  // Being stopped needs no reason, so this returns before the colon; a default ServingStatus reads
  // just "not serving".
  if (status.cause == ServeCause::kStopped) return text;
  text += ": ";
  // A bad value or a system message says more than the generic cause.
  bool detailSays =
      status.cause == ServeCause::kBadConnection || status.cause == ServeCause::kOther;
  if (detailSays && !status.detail.empty()) return text + status.detail;
  text += CauseText(status.cause);
  // Cause kPermission with where "COM1" and detail "x" gives "not serving on COM1: permission
  // denied (x)". kOther without a detail also gets here and reads "the system refused it".
  if (!status.detail.empty()) text += " (" + status.detail + ")";
  return text;
}
