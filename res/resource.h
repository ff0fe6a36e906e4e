// Resource and command identifiers, shared by nubrel.rc and the code.
#pragma once

#define IDS_TITLE 103
#define IDS_CLASS 109
#define IDR_MAIN 109
#define IDI_APP 107
#define IDD_ABOUT 103

#define IDC_LINK_SITE 500
#define IDC_LINK_PROFILE 501

#define CMD_ABOUT 104
#define CMD_EXIT 105
#define CMD_SAVE 1001
#define CMD_TOOL_NONE 2000
#define CMD_TOOL_FREEHAND 2001
#define CMD_TOOL_RAYS 2002
#define CMD_CLEAR 2003
#define CMD_UNDO 2004
#define CMD_REDO 2005
