// zmoddef: the design description of a model statement (modelspec/zmoddef.cpp).
#pragma once
#include "abi/rqdesign.h"
#include "abi/rqstmt.h"

int zmoddef(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist, int noint,
            int fullrank);
