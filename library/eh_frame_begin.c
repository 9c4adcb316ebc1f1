/* The start of usbbridge.dll's DWARF unwind tables on 32-bit Windows, and their
 * registration with the unwinder that is linked into the DLL. The link of the DLL
 * finds this object (built as crtbegin.o, through -B) in place of the toolchain's
 * crtbegin.o, which at load looks for a shared libgcc DLL in the process
 * (GetModuleHandleA, then LoadLibraryA and GetProcAddress) and, where the host has
 * one, registers the tables there, out of reach of the DLL's own unwinder, so that an
 * exception inside the DLL would end the process. The toolchain's crtend.o, linked
 * last as usual, ends the tables and calls __gcc_register_frame from a constructor. */
#include <stdlib.h>

void __register_frame_info(const void* pBegin, void* pObject);
void* __deregister_frame_info(const void* pBegin);
void __gcc_register_frame(void);
void __gcc_deregister_frame(void);

/* Linked before every other object, so its place is the start of .eh_frame. */
__attribute__((used, section(".eh_frame"), aligned(4))) static const char g_EhFrameBegin[] = {};

/* The unwinder's record of the tables (six words; room to spare). */
static void* g_FrameObject[16];

void __gcc_deregister_frame(void) { __deregister_frame_info(g_EhFrameBegin); }

void __gcc_register_frame(void) {
    __register_frame_info(g_EhFrameBegin, g_FrameObject);
    atexit(__gcc_deregister_frame);
}
