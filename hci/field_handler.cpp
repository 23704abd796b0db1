/*
 * Turns a request's offset and length into a run of whole record fields, which the header's
 * serving templates then write out.
 */
#include "field_handler.h"

HciFieldSelection HciSelectFields(const HciRecordLayout& layout, const HciRecordWindow& window) {
  auto fields = layout.fields();
  std::size_t i = 0;
  while (i < fields.size() && fields[i].offset < window.offset) ++i;
  if (i == fields.size() || fields[i].offset != window.offset) return {HCI_ERROR_INVALID_REQUEST, 0, 0};

  HciFieldSelection selection{HCI_SUCCESS, i, i};
  uint32_t remaining = window.length;
  while (remaining != 0) {
    // With widths 2 and 4 and a length of 5, the first field leaves 3 bytes and the second stops
    // the run.
    if (selection.end == fields.size() || remaining < fields[selection.end].width) {
      selection.status = HCI_ERROR_INVALID_REQUEST;
      break;
    }
    remaining -= fields[selection.end].width;
    ++selection.end;
  }
  return selection;
}
