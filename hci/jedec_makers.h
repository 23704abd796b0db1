// The JEDEC maker-name table (data in jedec_table.cpp): {name, code} rows,
// the last with a NULL code.
#pragma once

struct JedecMakerRow {
  const char* name;
  const char* code;  // upper-case hexadecimal with the parity bit; "7F.." for the second bank
};

extern const JedecMakerRow kJedecMakerTable[];
