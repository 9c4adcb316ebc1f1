/* usbbridgesim.sys: a PnP WDM function driver that serves one simulated bridge board
 * per device instance (ROOT\USBBRIDGESIM\000n), behind the bridge's device interface
 * class, with the board's firmware running inside the driver.
 *
 * This file is the kernel glue: device objects, the interface, the IRPs, the lock. What
 * a board does with a frame, a read or a control request lives in sim_board.cpp. A named
 * control device, \\.\UsbBridgeSim, lets tests reach the driver when they hold no board
 * handle (for instance while every board is hidden). */
#include <ntddk.h>

#include "../sim_control.h"
#include "sim_board.h"

/* AddDevice registers each board's PDO under this class, and programs find boards by enumerating
   it. The value has to match the one that client code searches for. */
static const GUID BridgeInterfaceGuid = {
    0xD3A14581, 0xFDDA, 0x4402, {0xB5, 0xF9, 0x83, 0x73, 0xEB, 0xC5, 0x4D, 0xDB}};

#define KIND_BOARD 0x44524142u   /* device extension of a board's FDO */
#define KIND_CONTROL 0x4c525443u /* device extension of the control device */
#define POOL_TAG 0x6d536255u

/* Boards and the control device share one extension layout because the same dispatch routines
   serve both. On the control device everything from Lower down stays zero, so a routine must test
   Kind before it touches Board or Lower. */
typedef struct DEVICE_EXTENSION {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    /* The buffer comes from IoRegisterDeviceInterface. It is released with RtlFreeUnicodeString
       when the device goes, and HasInterface tells whether there is one to release. */
    UNICODE_STRING Interface;
    BOOLEAN HasInterface;
    BOOLEAN Started;
    /* The state last set successfully, not the state wanted. ApplyInterfaceState changes it after
       the system call succeeds, so a failed change is tried again on the next pass. */
    BOOLEAN InterfaceEnabled;
    BOOLEAN LinkRemoved;
    UNICODE_STRING LinkTarget; /* what the removed link pointed to */
    WCHAR LinkTargetBuffer[128];
    SimBoard* Board;
    /* The nonpaged pool block in which Board is built. Board points into it, so freeing Storage
       ends the board and nothing else has to be freed for it. */
    void* Storage;
} DEVICE_EXTENSION;

/* All board state is reached under g_Lock. Interface state changes, which must run at
 * passive level, are serialized by g_InterfaceMutex (a kernel mutex: it keeps the
 * thread at passive level); a board leaves g_Boards only while it is held, so a board
 * looked up under it stays until it is released. */
static KSPIN_LOCK g_Lock;
static KMUTEX g_InterfaceMutex;
/* Indexed by board number, with NULL for a free slot. Entries are written under g_Lock, and
   readers hold it too. */
static DEVICE_EXTENSION* g_Boards[SIM_MAX_BOARDS];
/* Bit n shows board n. The mask belongs to the driver, not to a board, so it also applies to a
   board that starts after the mask was set. */
static ULONG g_PresentMask = 0xFFFFFFFFu;
static unsigned g_Clock = SIM_CLOCK_REAL; /* of every board, SIM_IOCTL_SET_CLOCK */
static PDEVICE_OBJECT g_Control;

static const WCHAR ControlDeviceName[] = L"\\Device\\UsbBridgeSim";
static const WCHAR ControlLinkName[] = L"\\DosDevices\\UsbBridgeSim";

/* Once IoCompleteRequest is called the IRP no longer belongs to the driver, so the status is
   returned from the argument and not read back from the IRP. For transfers and control requests,
   information is the number of bytes handed back to the caller. */
static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* SIM_FAILED has no case of its own and ends in the default, so an injected fault and a refusal by
   the firmware both reach the caller as STATUS_UNSUCCESSFUL. */
static NTSTATUS ToNtStatus(int result) {
    switch (result) {
        case SIM_OK:
            return STATUS_SUCCESS;
        case SIM_BAD_REQUEST:
            return STATUS_INVALID_PARAMETER;
        case SIM_UNKNOWN_REQUEST:
            return STATUS_INVALID_DEVICE_REQUEST;
        case SIM_BUFFER_TOO_SMALL:
            return STATUS_BUFFER_TOO_SMALL;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

/* Real time in nanoseconds since some origin, for the boards' clocks; callable at any
 * IRQL. */
static unsigned long long NowNs(void) {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const unsigned long long ticks = (unsigned long long)counter.QuadPart;
    const unsigned long long perSecond = (unsigned long long)frequency.QuadPart;
    if (perSecond == 0) return 0;
    /* Whole seconds and the rest are converted apart because ticks * 1000000000 would overflow 64
       bits after about 30 minutes at 10 MHz. At that rate 25000003 ticks give 2 * 1000000000 plus
       5000003 * 1000000000 / 10000000, which is 2500000300 ns. */
    return ticks / perSecond * 1000000000ull + ticks % perSecond * 1000000000ull / perSecond;
}

static unsigned BoardCount(void) {
    unsigned n = 0, i;
    for (i = 0; i < SIM_MAX_BOARDS; ++i)
        if (g_Boards[i] != NULL) ++n;
    return n;
}

/* Call with g_Lock held, as for BoardCount and FindBoard, since entries of g_Boards can vanish
   otherwise. With boards 0, 1 and 2 present and board 1 hidden, the result is 0x5. */
static unsigned EnabledMask(void) {
    unsigned mask = 0, i;
    for (i = 0; i < SIM_MAX_BOARDS; ++i)
        if (g_Boards[i] != NULL && g_Boards[i]->InterfaceEnabled) mask |= 1u << i;
    return mask;
}

/* A board's number is its slot in g_Boards. */
static DEVICE_EXTENSION* FindBoard(unsigned number) {
    return number < SIM_MAX_BOARDS ? g_Boards[number] : NULL;
}

/* The instance number is the part of the interface's link name before "#{": the link
 * of ROOT\USBBRIDGESIM\0002 is \??\ROOT#USBBRIDGESIM#0002#{d3a14581-...}. */
static int ParseInstanceNumber(const UNICODE_STRING* link, unsigned* number) {
    const WCHAR* s = link->Buffer;
    USHORT n = link->Length / sizeof(WCHAR), brace, start, i;
    unsigned value = 0;
    /* Stops with brace on the "{" of the first "#{". In the example link that is index 27, so the
       digits end before index 26, and the walk back from there stops at 22, just after the
       previous "#". */
    for (brace = 1; brace < n && !(s[brace - 1] == L'#' && s[brace] == L'{'); ++brace) {
    }
    if (brace >= n) return 0;
    start = brace - 1;
    while (start > 0 && s[start - 1] != L'#') --start;
    /* Eight digits at most keep value within 99999999, so the multiplication below cannot overflow
       32 bits. */
    if (start == brace - 1 || brace - 1 - start > 8) return 0;
    for (i = start; i < brace - 1; ++i) {
        if (s[i] < L'0' || s[i] > L'9') return 0;
        value = value * 10 + (unsigned)(s[i] - L'0');
    }
    *number = value;
    return 1;
}

/* Keeps the target of the interface's symbolic link, to make the link again later. */
static BOOLEAN SaveLinkTarget(DEVICE_EXTENSION* ext) {
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle;
    ULONG length = 0;
    NTSTATUS status;
    InitializeObjectAttributes(&attributes, &ext->Interface, OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&handle, GENERIC_READ, &attributes))) return FALSE;
    ext->LinkTarget.Buffer = ext->LinkTargetBuffer;
    ext->LinkTarget.Length = 0;
    ext->LinkTarget.MaximumLength = sizeof ext->LinkTargetBuffer;
    status = ZwQuerySymbolicLinkObject(handle, &ext->LinkTarget, &length);
    ZwClose(handle);
    return NT_SUCCESS(status) && ext->LinkTarget.Length > 0;
}

/* Passive level. The order is this mutex first and g_Lock inside it; code that holds g_Lock must
   release it before coming here, because a thread may not wait at the IRQL a spin lock sets. */
static void LockInterfaces(void) {
    KeWaitForSingleObject(&g_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
}

static void UnlockInterfaces(void) { KeReleaseMutex(&g_InterfaceMutex, FALSE); }

/* Enables the interface of a started board that the present mask shows, and disables
 * it otherwise. A board that refuses opens keeps its interface, so that discovery
 * lists it, but loses the interface's symbolic link, so that opening it fails: Wine
 * does not fail an open whose CREATE request the driver fails. Called with the
 * interface mutex held. */
static void ApplyInterfaceState(DEVICE_EXTENSION* ext) {
    unsigned number = SimBoardNumber(ext->Board);
    BOOLEAN enable, link;
    KIRQL irql;
    if (!ext->HasInterface) return;
    KeAcquireSpinLock(&g_Lock, &irql);
    /* The test against 32 comes before the shift because shifting a 32-bit value by 32 or more is
       undefined. The decision is made under g_Lock, and the calls that need passive level follow
       after its release. */
    enable = ext->Started && number < 32 && (g_PresentMask & (1u << number)) != 0;
    link = enable && !SimBoardRefusesOpens(ext->Board);
    KeReleaseSpinLock(&g_Lock, irql);

    /* The interface is enabled and disabled with its link in place. */
    if (ext->LinkRemoved && (link || !enable)) {
        if (NT_SUCCESS(IoCreateSymbolicLink(&ext->Interface, &ext->LinkTarget)))
            ext->LinkRemoved = FALSE;
    }
    if (ext->InterfaceEnabled != enable && !ext->LinkRemoved &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&ext->Interface, enable)))
        ext->InterfaceEnabled = enable;
    /* Runs after the enabling step so that a board which comes up while refusing opens is enabled
       first and loses its link in the same call. The target is saved before the deletion because
       it cannot be queried afterwards. */
    if (ext->InterfaceEnabled && !link && !ext->LinkRemoved && SaveLinkTarget(ext) &&
        NT_SUCCESS(IoDeleteSymbolicLink(&ext->Interface)))
        ext->LinkRemoved = TRUE;
}

/* Brings the interfaces of boards first to last up to date. Passive level. */
static void UpdateInterfaces(unsigned first, unsigned last) {
    DEVICE_EXTENSION* ext;
    KIRQL irql;
    unsigned i;
    LockInterfaces();
    for (i = first; i <= last && i < SIM_MAX_BOARDS; ++i) {
        KeAcquireSpinLock(&g_Lock, &irql);
        ext = g_Boards[i];
        /* The lock is released before the call because ApplyInterfaceState takes it again, and a
           spin lock taken twice by one processor hangs. The mutex keeps ext valid in between. */
        KeReleaseSpinLock(&g_Lock, irql);
        if (ext != NULL) ApplyInterfaceState(ext);
    }
    UnlockInterfaces();
}

/* Every handle on a board is a session of its firmware; the file object keeps the
 * session number plus one, so that 0 means none. */
static unsigned SessionOf(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    ULONG_PTR value = file != NULL ? (ULONG_PTR)file->FsContext : 0;
    return value != 0 ? (unsigned)(value - 1) : SIM_NO_SESSION;
}

/* An open of the control device succeeds without a session. A board's open takes one from the
   firmware, and a refused open leaves FsContext unset, so later requests on that file object find
   no session. */
static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    unsigned session = 0;
    int result = SIM_OK;
    KIRQL irql;
    if (ext->Kind == KIND_BOARD) {
        if (file == NULL) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&g_Lock, &irql);
        result = SimBoardOpen(ext->Board, &session);
        KeReleaseSpinLock(&g_Lock, irql);
        if (result == SIM_OK) file->FsContext = (PVOID)(ULONG_PTR)(session + 1);
    }
    return CompleteIrp(irp, result == SIM_OK ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED, 0);
}

/* The session ends on CLOSE and not on CLEANUP, because CLOSE arrives once no request is
   outstanding on the file object. */
static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    unsigned session = SessionOf(irp);
    KIRQL irql;
    if (ext->Kind == KIND_BOARD && session != SIM_NO_SESSION) {
        KeAcquireSpinLock(&g_Lock, &irql);
        SimBoardClose(ext->Board, session);
        KeReleaseSpinLock(&g_Lock, irql);
    }
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

/* Nothing has to be cancelled here: reads, writes and control requests are finished inside their
   dispatch routines and never left pending. */
static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

/* Buffered I/O, set up by DO_BUFFERED_IO, puts the data in SystemBuffer, which can be touched
   under the spin lock. A zero-length request may come without a buffer and still goes to the
   board. */
static NTSTATUS NTAPI DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    unsigned char* buffer = irp->AssociatedIrp.SystemBuffer;
    unsigned session = SessionOf(irp);
    unsigned long moved = 0;
    ULONG length;
    int result;
    KIRQL irql;
    if (ext->Kind != KIND_BOARD || session == SIM_NO_SESSION)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    length = stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length
                                                  : stack->Parameters.Read.Length;
    if (length != 0 && buffer == NULL) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    KeAcquireSpinLock(&g_Lock, &irql);
    /* The board's clock is brought up to now before the transfer, under the same hold of the lock,
       so the firmware handles the request at the current time and no other request gets in
       between. */
    SimBoardTick(ext->Board, NowNs());
    if (stack->MajorFunction == IRP_MJ_WRITE)
        result = SimBoardWrite(ext->Board, session, buffer, length, &moved);
    else
        result = SimBoardRead(ext->Board, session, buffer, length, &moved);
    KeReleaseSpinLock(&g_Lock, irql);
    /* Information may not exceed the caller's length, because the I/O manager copies that many
       bytes back from the system buffer on a read. */
    if (moved > length) moved = length;
    return CompleteIrp(irp, ToNtStatus(result), result == SIM_OK ? moved : 0);
}

static int IsPrivateCode(ULONG code) {
    /* The mask checks the device type, 0x8000, and the transfer method, 0, but leaves the access
       bits out. Function numbers from 0x900 up are private: 0x80002400 gives 0x900 and passes,
       while 0x800023FC gives 0x8FF and does not. */
    return (code & 0xFFFF0003u) == 0x80000000u && ((code >> 2) & 0xFFFu) >= 0x900u;
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    unsigned char* buffer = irp->AssociatedIrp.SystemBuffer;
    /* With no board number in the request, a board handle addresses its own board and the control
       device addresses none, which ends in STATUS_NO_SUCH_DEVICE below. */
    DEVICE_EXTENSION* target = ext->Kind == KIND_BOARD ? ext : NULL;
    unsigned session = ext->Kind == KIND_BOARD ? SessionOf(irp) : SIM_NO_SESSION;
    SimDriverView view;
    unsigned long returned = 0;
    unsigned number = SIM_THIS_BOARD, i;
    int result;
    KIRQL irql;

    if ((inLength != 0 || outLength != 0) && buffer == NULL)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);

    /* This request and the two after it act on the whole driver. They take their value from offset
       4, hence the minimum of 8 bytes, and do not look at the first four, so they work from a
       handle on the control device too. */
    if (code == SIM_IOCTL_SET_CLOCK) {
        ULONG clock = 0;
        const unsigned long long now = NowNs();
        if (inLength < 8) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        RtlCopyMemory(&clock, buffer + 4, sizeof clock);
        if (clock != SIM_CLOCK_FRAMES && clock != SIM_CLOCK_REAL)
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&g_Lock, &irql);
        /* Setting the driver-wide clock and every present board under one hold of the lock leaves
           no gap for AddDevice to add a board with the old setting. */
        g_Clock = clock;
        for (i = 0; i < SIM_MAX_BOARDS; ++i)
            if (g_Boards[i] != NULL) SimBoardSetClock(g_Boards[i]->Board, g_Clock, now);
        KeReleaseSpinLock(&g_Lock, irql);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }

    if (code == SIM_IOCTL_RESET_ALL || code == SIM_IOCTL_SET_PRESENT) {
        /* A reset keeps this value and so shows all boards again; SET_PRESENT replaces it with the
           caller's mask. */
        ULONG mask = 0xFFFFFFFFu;
        const unsigned long long now = NowNs();
        if (code == SIM_IOCTL_SET_PRESENT) {
            if (inLength < 8) return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
            RtlCopyMemory(&mask, buffer + 4, sizeof mask);
        }
        KeAcquireSpinLock(&g_Lock, &irql);
        if (code == SIM_IOCTL_RESET_ALL) {
            g_Clock = SIM_CLOCK_REAL;
            for (i = 0; i < SIM_MAX_BOARDS; ++i) {
                if (g_Boards[i] == NULL) continue;
                SimBoardPowerOn(g_Boards[i]->Board);
                SimBoardSetClock(g_Boards[i]->Board, g_Clock, now);
            }
        }
        g_PresentMask = mask;
        KeReleaseSpinLock(&g_Lock, irql);
        /* Has to wait until g_Lock is released, since interface changes need passive level. After
           a reset it also brings back the links of boards that were refusing opens, because
           power-on cleared that setting. */
        UpdateInterfaces(0, SIM_MAX_BOARDS - 1);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }

    KeAcquireSpinLock(&g_Lock, &irql);
    if (IsPrivateCode(code)) {
        if (inLength >= 4) RtlCopyMemory(&number, buffer, sizeof number);
        if (number != SIM_THIS_BOARD) {
            target = FindBoard(number);
            /* A session number means something only to the board that issued it. Used on another
               board it could name some other handle's session, so a redirected request goes
               without one. */
            if (target != ext) session = SIM_NO_SESSION;
        }
    }
    if (target == NULL) {
        KeReleaseSpinLock(&g_Lock, irql);
        return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    view.presentMask = g_PresentMask;
    view.enabledMask = EnabledMask();
    view.boardCount = BoardCount();
    /* The target is looked up, ticked and used under one hold of g_Lock, because RemoveBoard could
       take it out of the table in between. */
    SimBoardTick(target->Board, NowNs());
    /* The same system buffer is passed as input and as output, so SimBoardControl must be done
       with the input before it writes a result. */
    result = SimBoardControl(target->Board, session, code, buffer, inLength, buffer, outLength,
                             &returned, &view);
    /* Read while the lock still protects the target. UpdateInterfaces is then given the number,
       not the pointer, and looks the board up again. */
    number = SimBoardNumber(target->Board);
    KeReleaseSpinLock(&g_Lock, irql);
    if (code == SIM_IOCTL_SET_FAULT) UpdateInterfaces(number, number);
    if (returned > outLength) returned = outLength;
    return CompleteIrp(irp, ToNtStatus(result), result == SIM_OK ? returned : 0);
}

static NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    (void)irp;
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    /* Stops completion here, so the IRP stays with this driver after the lower ones are done and
       DispatchPnp can complete it a second time. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the IRP down the stack and waits for the lower drivers to finish with it. */
static NTSTATUS ForwardAndWait(DEVICE_EXTENSION* ext, PIRP irp) {
    KEVENT done;
    NTSTATUS status;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    /* Set after the stack location is copied, because the routine is stored in the next location,
       where the copy would clear it. The three TRUE values make it run on success, error and
       cancellation alike. */
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(ext->Lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    return status;
}

/* The lower driver reuses the current stack location and completes the IRP, so the caller must not
   touch the IRP after this call. */
static NTSTATUS PassDown(DEVICE_EXTENSION* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->Lower, irp);
}

/* Serves both start and surprise removal. After a surprise removal the interface is disabled but
   the board keeps its slot and storage until the REMOVE request. */
static void StartBoard(DEVICE_EXTENSION* ext, BOOLEAN started) {
    LockInterfaces();
    ext->Started = started;
    ApplyInterfaceState(ext);
    UnlockInterfaces();
}

/* Disables the interface first and then empties the slot, all under the mutex, so UpdateInterfaces
   cannot be working on this board when DispatchPnp goes on to free it. */
static void RemoveBoard(DEVICE_EXTENSION* ext) {
    KIRQL irql;
    unsigned i;
    LockInterfaces();
    ext->Started = FALSE;
    ApplyInterfaceState(ext);
    KeAcquireSpinLock(&g_Lock, &irql);
    for (i = 0; i < SIM_MAX_BOARDS; ++i)
        if (g_Boards[i] == ext) g_Boards[i] = NULL;
    KeReleaseSpinLock(&g_Lock, irql);
    UnlockInterfaces();
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    if (ext->Kind != KIND_BOARD) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            /* A start is handled from the bottom of the stack up: the interface may be enabled
               only after the lower drivers have started the device. */
            status = ForwardAndWait(ext, irp);
            if (NT_SUCCESS(status)) StartBoard(ext, TRUE);
            return CompleteIrp(irp, status, irp->IoStatus.Information);

        case IRP_MN_SURPRISE_REMOVAL:
            StartBoard(ext, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext, irp);

        case IRP_MN_REMOVE_DEVICE:
            RemoveBoard(ext);
            irp->IoStatus.Status = STATUS_SUCCESS;
            /* The order matters. The IRP goes down while Lower is still attached, then the device
               is detached, then its memory is freed. IoDeleteDevice comes last because ext lives
               inside the device object, which is also why the status is kept in a local. */
            status = PassDown(ext, irp);
            IoDetachDevice(ext->Lower);
            if (ext->HasInterface) RtlFreeUnicodeString(&ext->Interface);
            if (ext->Storage != NULL) ExFreePool(ext->Storage);
            IoDeleteDevice(device);
            return status;

        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext, irp);

        default:
            return PassDown(ext, irp);
    }
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DEVICE_EXTENSION* ext = device->DeviceExtension;
    if (ext->Kind != KIND_BOARD) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    /* The current stack location must still be this driver's when the next power IRP is let
       through, so this comes before the skip. */
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->Lower, irp);
}

/* Builds a board in steps: device object, interface, storage, slot, attachment. The interface is
   only registered here and gets enabled by StartBoard. Any failure goes to fail, which undoes what
   the zeroed extension shows as done. */
static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    DEVICE_EXTENSION* ext;
    unsigned number = SIM_MAX_BOARDS, slot = SIM_MAX_BOARDS, i;
    NTSTATUS status;
    KIRQL irql;

    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    ext = fdo->DeviceExtension;
    RtlZeroMemory(ext, sizeof *ext);
    ext->Kind = KIND_BOARD;
    ext->Self = fdo;

    status = IoRegisterDeviceInterface(pdo, &BridgeInterfaceGuid, NULL, &ext->Interface);
    if (!NT_SUCCESS(status)) goto fail;
    ext->HasInterface = TRUE;

    /* Nonpaged, because the board is used while g_Lock holds the processor at dispatch level,
       where a page fault is not allowed. */
    ext->Storage = SimBoardStorageSize() != 0
                       ? ExAllocatePoolWithTag(NonPagedPool, SimBoardStorageSize(), POOL_TAG)
                       : NULL;
    if (ext->Storage == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }

    /* A board's number is its instance number, and its slot in the table; a board whose
     * number cannot be read, or is taken, gets the first free one. */
    KeAcquireSpinLock(&g_Lock, &irql);
    if (ParseInstanceNumber(&ext->Interface, &number) && number < SIM_MAX_BOARDS &&
        g_Boards[number] == NULL)
        slot = number;
    /* Skipped when the instance number gave a slot. If instance 0002 finds slot 2 taken and slot 0
       free, it becomes board 0. */
    for (i = 0; slot == SIM_MAX_BOARDS && i < SIM_MAX_BOARDS; ++i)
        if (g_Boards[i] == NULL) slot = i;
    if (slot == SIM_MAX_BOARDS) {
        KeReleaseSpinLock(&g_Lock, irql);
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    number = slot;
    ext->Board = SimBoardCreate(ext->Storage, number);
    if (ext->Board == NULL) {
        KeReleaseSpinLock(&g_Lock, irql);
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
        goto fail;
    }
    SimBoardSetClock(ext->Board, g_Clock, NowNs());
    g_Boards[slot] = ext;
    KeReleaseSpinLock(&g_Lock, irql);

    ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (ext->Lower == NULL) {
        KeAcquireSpinLock(&g_Lock, &irql);
        /* The slot is emptied before the jump to fail frees the storage, since control requests
           can already find the board through g_Boards. */
        g_Boards[slot] = NULL;
        KeReleaseSpinLock(&g_Lock, irql);
        status = STATUS_NO_SUCH_DEVICE;
        goto fail;
    }
    fdo->Flags |= DO_BUFFERED_IO;
    /* Cleared last, because the I/O manager refuses opens of the device while the flag is set. */
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;

fail:
    if (ext->Storage != NULL) ExFreePool(ext->Storage);
    if (ext->HasInterface) RtlFreeUnicodeString(&ext->Interface);
    IoDeleteDevice(fdo);
    return status;
}

/* Plug and Play has removed the boards' devices before a driver is unloaded, so what remains is
   the control device and its link. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    (void)driver;
    RtlInitUnicodeString(&link, ControlLinkName);
    IoDeleteSymbolicLink(&link);
    if (g_Control != NULL) IoDeleteDevice(g_Control);
    g_Control = NULL;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNICODE_STRING name, link;
    DEVICE_EXTENSION* ext;
    NTSTATUS status;
    (void)registryPath;

    /* The locks must be ready before the control device exists, since its requests take them. */
    KeInitializeSpinLock(&g_Lock);
    KeInitializeMutex(&g_InterfaceMutex, 0);

    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;

    RtlInitUnicodeString(&name, ControlDeviceName);
    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &g_Control);
    if (!NT_SUCCESS(status)) return status;
    ext = g_Control->DeviceExtension;
    RtlZeroMemory(ext, sizeof *ext);
    /* The dispatch routines tell this device from a board by this value alone. */
    ext->Kind = KIND_CONTROL;
    ext->Self = g_Control;
    RtlInitUnicodeString(&link, ControlLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        /* The system does not call DriverUnload when DriverEntry fails, so the device has to be
           deleted here. */
        IoDeleteDevice(g_Control);
        g_Control = NULL;
        return status;
    }
    g_Control->Flags |= DO_BUFFERED_IO;
    g_Control->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
