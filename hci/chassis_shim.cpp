/*
 * Builds the table object anew for each call; a failed read gives 0.
 */
#include "chassis_shim.h"

#include "sit_table.h"

BYTE GetChassisKind() {
  CSitTable sit;
  BYTE kind = 0;
  return sit.GetItemByte(7, 4, &kind) ? kind : 0;
}
