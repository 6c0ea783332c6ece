/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Built against the installed package: the public header alone must give a
   C11 program the service's GUIDs, the message header macros and the record
   layouts that a consumer module relies on. */
#include "EngineMessagePpi.h"

#include <stdio.h>

_Static_assert(sizeof(MESSAGE_HEADER) == 4, "a message header is one dword");
_Static_assert(sizeof(FLOW_CONTROL_MESSAGE) == 12, "the flow-control answer is 12 bytes");
_Static_assert(MESSAGE_MAX_DWORDS == 129, "a header and 511 payload bytes");

static void PrintGuid(const char *Name, EFI_GUID Guid) {
  printf("%s {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n", Name, (unsigned)Guid.Data1,
         (unsigned)Guid.Data2, (unsigned)Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
         Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}

int main(void) {
  const EFI_GUID Service = ENGINE_MESSAGE_PPI_GUID;
  const EFI_GUID Status = ENGINE_STARTUP_STATUS_PPI_GUID;
  const EFI_GUID Hob = ENGINE_STATUS_HOB_GUID;
  PrintGuid("service", Service);
  PrintGuid("status", Status);
  PrintGuid("hob", Hob);
  printf("request 0x%08X\n", (unsigned)MESSAGE_HEADER_BUILD(0x07, 0x21, 5));
  printf("hob bytes %u\n", (unsigned)ENGINE_STATUS_HOB_LENGTH);
  return 0;
}
