/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Stand-in for the base header of an EDK2 build: the processor binding, the
  modifiers and the base records every other header uses.
**/
#pragma once

#include "ProcessorBind.h"

#define CONST const
#define STATIC static
#define VOID void
#define IN
#define OUT
#define OPTIONAL
#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))
#define NULL ((VOID *)0)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;

typedef UINT64 PHYSICAL_ADDRESS;

typedef UINTN RETURN_STATUS;
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
#define RETURN_SUCCESS 0
#define RETURN_UNSUPPORTED ENCODE_ERROR(3)
#define RETURN_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define RETURN_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define RETURN_NOT_READY ENCODE_ERROR(6)
#define RETURN_DEVICE_ERROR ENCODE_ERROR(7)
#define RETURN_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define RETURN_NOT_FOUND ENCODE_ERROR(14)
#define RETURN_NO_RESPONSE ENCODE_ERROR(16)
#define RETURN_TIMEOUT ENCODE_ERROR(18)
