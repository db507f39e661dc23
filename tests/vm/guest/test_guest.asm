; The tests' guest: a disk image whose boot sector, in 16-bit real mode with
; the BIOS's services, does what a test asks through the bytes of its
; configuration block, and tells the host what it does through the VM log
; (every byte written to I/O port 0x504 reaches VBox.log; a line feed ends a
; "VMMDev: Guest Log: ..." line).
;
; Image layout (assembled with nasm -f bin; 1 MB, the smallest disk that
; VBoxManage convertfromraw makes):
;   0x000  boot sector: the code below
;   0x1E0  configuration block, patched by the fixture (tests/vm/vm_guest.h):
;          0x1E0  "VMCG"            magic
;          0x1E4  word  seconds     run this long by the BIOS tick counter
;                                   (18.2 ticks a second), then power the VM
;                                   off through ACPI; 0 runs for ever
;          0x1E6  byte  busy        1 keeps the CPU busy, 0 sleeps in hlt
;          0x1E7  byte  floppy      1 reads the floppy's first sectors until
;                                   they hold text, and logs it once
;          0x1E8  byte  count       1 counts the seconds it has run, in its
;                                   memory, and logs the count each second:
;                                   a VM resumed from a saved state goes on
;                                   counting, one booted anew starts at 1
;   0x1FE  0x55 0xAA
;   0x200  a line to log once at boot (the second sector, zero-terminated;
;          empty logs nothing), e.g. the job's own out-of-memory report
;
; Lines it logs: "vmcorral test guest: running", the configured line,
; "vmcorral test guest: floppy: " and each line the floppy held,
; "vmcorral test guest: count N", and "vmcorral test guest: powering off".

bits 16
org 0x7c00

TICKS       equ 0x046c          ; BIOS tick counter (low word)
LOG_PORT    equ 0x504           ; VMMDev backdoor logging port
PM1A_CNT    equ 0x4004          ; the virtual chipset's ACPI PM1a control
SLP_S5      equ 0x3400          ; SLP_TYP=5 | SLP_EN: soft off
LINE_BUF    equ 0x7e00          ; the second sector, loaded here
FLOPPY_BUF  equ 0x8000          ; FLOPPY_SECTORS sectors of the floppy
FLOPPY_SECTORS equ 4

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    cld
    mov [boot_drive], dl

    mov si, msg_running
    call log_guest

    ; The configured line, from the second sector of the disk.
    mov ax, 0x0201              ; read one sector
    mov cx, 0x0002              ; cylinder 0, sector 2
    xor dh, dh                  ; head 0
    mov dl, [boot_drive]
    mov bx, LINE_BUF
    int 0x13
    jc .no_line
    mov byte [LINE_BUF + 511], 0
    cmp byte [LINE_BUF], 0
    je .no_line
    mov si, LINE_BUF
    call log_line
.no_line:

    ; The run's length in ticks: seconds * 182 / 10.
    mov ax, [cfg_seconds]
    mov bx, 182
    mul bx
    mov bx, 10
    div bx
    mov [run_ticks], ax
    mov ax, [TICKS]
    mov [start_tick], ax
    mov [floppy_tick], ax
    mov [count_tick], ax

main_loop:
    mov ax, [TICKS]
    sub ax, [start_tick]        ; ticks since boot; wraps harmlessly
    cmp word [cfg_seconds], 0
    je .floppy
    cmp ax, [run_ticks]
    jae power_off
.floppy:
    cmp byte [cfg_floppy], 0
    je .count
    mov ax, [TICKS]
    sub ax, [floppy_tick]
    cmp ax, 9                   ; at most twice a second
    jb .count
    mov ax, [TICKS]
    mov [floppy_tick], ax
    call poll_floppy
.count:
    cmp byte [cfg_count], 0
    je .wait
    mov ax, [TICKS]
    sub ax, [count_tick]
    cmp ax, 18                  ; about a second
    jb .wait
    add word [count_tick], 18
    inc word [count_value]
    call log_count
.wait:
    cmp byte [cfg_busy], 0
    jne main_loop
    hlt                         ; until the next tick
    jmp main_loop

power_off:
    mov si, msg_off
    call log_guest
    mov dx, PM1A_CNT
    mov ax, SLP_S5
    out dx, ax
.stay:
    hlt
    jmp .stay

; Reads the floppy's first sectors; once they hold text, logs it line by
; line and stops looking.
poll_floppy:
    mov byte [FLOPPY_BUF], 0
    mov cl, 1
.next:
    push cx
    mov ax, 0x0201
    mov ch, 0
    xor dx, dx                  ; head 0, drive 0
    xor bx, bx
    mov bl, cl
    dec bl
    shl bx, 9
    add bx, FLOPPY_BUF
    int 0x13
    pop cx
    jc .failed
    inc cl
    cmp cl, FLOPPY_SECTORS + 1
    jb .next
    mov byte [FLOPPY_BUF + FLOPPY_SECTORS * 512 - 1], 0
    cmp byte [FLOPPY_BUF], 0
    je .done
    mov byte [cfg_floppy], 0
    mov si, msg_floppy
    call log_guest
    mov si, FLOPPY_BUF
.line:
    mov di, si                  ; one line: up to a line feed or the end
.scan:
    lodsb
    test al, al
    jz .last
    cmp al, 10
    jne .scan
    mov byte [si - 1], 0
    push si
    mov si, di
    call log_prefixed
    pop si
    jmp .line
.last:
    dec si                      ; at the zero: a last line without a line feed
    cmp si, di
    je .done
    mov si, di
    call log_prefixed
.done:
    ret
.failed:
    mov ah, 0                   ; reset the drive and try again later
    xor dx, dx
    int 0x13
    ret

log_prefixed:
    push si
    mov si, msg_prefix
    call log_guest_text
    pop si
    jmp log_line

; Logs "vmcorral test guest: count " and count_value in decimal.
log_count:
    mov si, msg_count
    call log_guest_text
    mov ax, [count_value]
    mov bx, 10
    xor cx, cx
.digit:
    xor dx, dx
    div bx
    push dx
    inc cx
    test ax, ax
    jnz .digit
    mov dx, LOG_PORT
.put:
    pop ax
    add al, '0'
    out dx, al
    loop .put
    jmp line_end

; Writes "vmcorral test guest: " and the zero-terminated text at si to the
; log (log_guest_text), then a line feed (log_guest).
log_guest:
    call log_guest_text
    jmp line_end

log_guest_text:
    push si
    mov si, msg_guest
    call log_text
    pop si
    jmp log_text

; Writes the zero-terminated text at si to the log, then a line feed.
log_line:
    call log_text
line_end:
    mov al, 10
    out dx, al
    ret

log_text:
    mov dx, LOG_PORT
.byte:
    lodsb
    test al, al
    jz .end
    out dx, al
    jmp .byte
.end:
    ret

msg_guest:   db "vmcorral test guest: ", 0
msg_running: db "running", 0
msg_off:     db "powering off", 0
msg_floppy:  db "floppy:", 0
msg_prefix:  db "floppy: ", 0
msg_count:   db "count ", 0
boot_drive:  db 0
run_ticks:   dw 0
start_tick:  dw 0
floppy_tick: dw 0
count_tick:  dw 0
count_value: dw 0

    times 0x1e0 - ($ - $$) db 0
config:      db "VMCG"
cfg_seconds: dw 0
cfg_busy:    db 0
cfg_floppy:  db 0
cfg_count:   db 0

    times 0x1fe - ($ - $$) db 0
    dw 0xaa55

line:        times 512 db 0

    times 1048576 - ($ - $$) db 0
