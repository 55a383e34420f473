#pragma once

// Process exit status, in the codes deployment tools already know.
enum SetupExitCode : int {
    EXIT_SETUP_SUCCESS = 0,
    EXIT_SETUP_REBOOT_REQUIRED = 3010,
    // A restart the person asked for is under way.
    EXIT_SETUP_RESTART_STARTED = 1641,
    EXIT_SETUP_CANCELLED = 1602,
    EXIT_SETUP_FAILED = 1603,
    EXIT_SETUP_ALREADY_RUNNING = 1618,
    EXIT_SETUP_BAD_PACKAGE = 1620,
    EXIT_SETUP_NOT_ADMIN = 740,
    // The journal of an interrupted run with rollback stays for an administrator.
    EXIT_SETUP_JOURNAL_PENDING = 1610,
};
