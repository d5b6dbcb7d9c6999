/*
 * Pins the module containing the address, so later FreeLibrary calls cannot unload it.
 */
#include "keeploaded.h"

#include <windows.h>

void keepLoadedForTheProcess(const void *address)
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCWSTR>(address), &module);
}
