# Checks the include direction between the folders (run as a test: cmake -DROOT=<tree> -P).
# A library folder includes only its own headers and those of the layers below it
# (util <- engine <- server; util <- intrinsics <- server; util <- proto <- client;
# util <- tui); the programs on top (apps, cgi, admin, tools) include the libraries listed
# for each. The table's state (engine/table_impl.h) and that of its index files and tags
# (engine/cdx_index_impl.h) are the engine's own: only engine/ includes them. Inside server/, its libraries are layered the same way, and a program
# reaches the session only through the in-process API (see below). Tests are left out:
# they may look anywhere.
cmake_minimum_required(VERSION 3.20)
set(failures "")
# check_layers(<prefix> <include prefix> <entries...>): each entry "folder:allowed,..." says
# which folders below ${ROOT}/<prefix> a source of <folder> may include from <include prefix>;
# an allowed "folder/header.h" admits that one header of a folder.
function(check_layers prefix include_prefix)
  set(found "")
  foreach(entry ${ARGN})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 folder)
    list(GET parts 1 allowed)
    string(REPLACE "," ";" allowed "${allowed}")
    file(GLOB_RECURSE sources ${ROOT}/${prefix}${folder}/*.h ${ROOT}/${prefix}${folder}/*.cpp
         ${ROOT}/${prefix}${folder}/*.c)
    foreach(source ${sources})
      if(source MATCHES "/tests/")
        continue()
      endif()
      file(STRINGS ${source} includes REGEX "^#include \"${include_prefix}[a-z_]+/")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"${include_prefix}([a-z_]+)/.*" "\\1" target "${line}")
        string(REGEX REPLACE "^#include \"${include_prefix}([a-z_]+/[a-z_.]+)\".*" "\\1" header "${line}")
        if(NOT target IN_LIST allowed AND NOT header IN_LIST allowed)
          list(APPEND found "${source}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(failures ${failures} ${found} PARENT_SCOPE)
endfunction()
check_layers("" ""
  "util:util"
  "intrinsics:intrinsics,util"
  "proto:proto,util"
  "engine:engine,util"
  "client:client,proto,util"
  "tui:tui,util"
  "server:server,engine,intrinsics,proto,util"
  "apps:apps,tui,client,server,engine,intrinsics,proto,util"
  "cgi:cgi,client,server,engine,intrinsics,proto,util"
  "admin:admin,cgi,server,proto,util"
  "tools:tools,cgi,tui,client,server,engine,intrinsics,proto,util")
# The server's own libraries, each above the ones it may include (the headers directly in
# server/ are the server's public face and are left out):
# base <- ipc <- config <- session <- script <- daemon.
check_layers("server/" "server/"
  "base:base"
  "ipc:ipc,base"
  "config:config,ipc,base"
  "session:session,config,ipc,base"
  "script:script,session,config,ipc,base"
  "daemon:daemon,script,session,config,ipc,base")
# The programs' part of the server: its settings, status segment and configuration, and
# the session only through its in-process API (session/local_requests.h; vexaConnect is in
# server/inprocess.h). The admin server reaches the interpreter only through the whole
# configuration check (script/config_check.h). The console reaches the "vexa" table's calls, the gateway and
# the tools host the interpreter (the script compiler runs the login's configuration pass
# through the script library; the log reader takes the transaction log's layout from base).
check_layers("" "server/"
  "apps:base,ipc,config,session/local_requests.h,script/slang_vexa.h"
  "cgi:base,ipc,config,session/local_requests.h,script"
  "admin:base,ipc,config,script/config_check.h"
  "tools:base,ipc,config,session/local_requests.h,script")
file(GLOB_RECURSE everything ${ROOT}/*.h ${ROOT}/*.cpp ${ROOT}/*.c)
# Outside engine/, no source includes the engine's private table or index state. Every
# fcntl record lock of the tree is taken in engine/lock.cpp (the whole-file range, record
# bytes, the open marks, the transaction log's bytes): no other source but the tests names
# the lock commands.
foreach(source ${everything})
  file(RELATIVE_PATH relative ${ROOT} ${source})
  if(relative MATCHES "^build")
    continue()
  endif()
  if(NOT relative MATCHES "^engine/")
    file(STRINGS ${source} includes REGEX "^#include \"engine/(table|cdx_index)_impl.h\"")
    if(includes)
      list(APPEND failures "${source}: includes the engine's private table or index state")
    endif()
  endif()
  if(NOT relative STREQUAL "engine/lock.cpp" AND NOT relative MATCHES "/tests/")
    file(STRINGS ${source} locks REGEX "F_(OFD_)?(SETLKW?|GETLK)")
    if(locks)
      list(APPEND failures "${source}: takes an fcntl lock outside engine/lock.cpp")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Includes against the layering:\n${text}")
endif()
