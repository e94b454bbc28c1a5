"""Terminal worker: serves the MetaTrader5 package to a process that cannot load it.

The bot (and the desktop agent) start this script with the Python that sits beside the
terminal - a Windows Python, possibly under Wine - and talk to it over its pipes. Each
line on standard input is one request {"id": n, "method": "mt5.<name>", "params": {...}};
each answer is one line on standard output, {"id": n, "result": ...} or
{"id": n, "error": "<text>"}. Standard output carries nothing else: whatever the package
or this script print goes to standard error, which the bot writes to its log.

The module comes from ORVIK_MT5_MODULE (default MetaTrader5). When it cannot be
imported, every request is answered with a failure carrying Python's reason, and the
import is tried again at the next request. Standard library only.
"""

import datetime
import importlib
import json
import math
import os
import sys
import traceback

NOT_INSTALLED = "MetaTrader5 package not installed on this machine"
ERROR_MARKER = "_orvik_error"
MODULE_NAME = os.environ.get("ORVIK_MT5_MODULE") or "MetaTrader5"

_mt5 = None
_last_init_error = ""


def log(text):
    sys.stderr.write(text.rstrip("\n") + "\n")
    sys.stderr.flush()


def import_mt5():
    """True when the module is bound; tries the import again while it is not."""
    global _mt5, _last_init_error
    if _mt5 is not None:
        return True
    try:
        _mt5 = importlib.import_module(MODULE_NAME)
    except BaseException as exc:  # a broken package may raise anything while loading
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        reason = "%s: %s" % (type(exc).__name__, exc)
        if reason != _last_init_error:
            log("cannot import %s: %s" % (MODULE_NAME, reason))
        _last_init_error = reason
        return False
    log("mt5 worker: %s imported (Python %s)" % (MODULE_NAME, sys.version.split()[0]))
    return True


# --- values to JSON ------------------------------------------------------------------------

def _number(value):
    # JSON has no NaN or infinity; a terminal field without a value reads as null.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def to_json(value):
    """The JSON form of a value of the terminal library, first rule that fits."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return _number(value)
    dtype = getattr(value, "dtype", None)
    if dtype is not None and getattr(dtype, "names", None):
        if getattr(value, "shape", None) == ():
            # one element of a structured array (a rates row)
            return {name: to_json(value[name]) for name in dtype.names}
        return [to_json(row) for row in value]
    if dtype is not None and hasattr(value, "tolist"):
        # numpy scalars and plain numeric arrays: tolist gives Python numbers
        return to_json(value.tolist())
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return {name: to_json(getattr(value, name)) for name in value._fields}
    if hasattr(value, "_asdict"):
        return {str(k): to_json(v) for k, v in value._asdict().items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_json(v) for v in value]
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if hasattr(value, "__dict__"):
        return {str(k): to_json(v) for k, v in vars(value).items() if not str(k).startswith("_")}
    return str(value)


RATES_FIELDS = ("time", "open", "high", "low", "close", "tick_volume", "spread", "real_volume")


def rates_json(rates):
    """A rates array as one object per bar, oldest first; None stays None; a failure gives None."""
    if rates is None:
        return None
    try:
        names = getattr(getattr(rates, "dtype", None), "names", None)
        if names and hasattr(rates, "tolist"):
            # tolist turns the whole structured array into tuples of Python numbers in
            # one step, far cheaper than reading 8 fields of every row one by one. A NaN
            # among them is dealt with when the answer is written (finite()).
            return [dict(zip(names, row)) for row in rates.tolist()]
        return [{name: to_json(row[name]) for name in RATES_FIELDS} for row in rates]
    except Exception as exc:
        log("rates conversion failed: %s" % exc)
        return None


def finite(value):
    """The value with every NaN or infinity (which JSON cannot carry) made null."""
    if isinstance(value, float):
        return _number(value)
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite(v) for v in value]
    return value


# --- requests ------------------------------------------------------------------------------

def _int(params, key, default):
    value = params.get(key)
    return default if value is None else int(value)


def _symbol_filter(params):
    symbol = params.get("symbol")
    return symbol if symbol else None


INIT_KEYS = ("path", "login", "password", "server", "timeout", "portable")

# The fields of each symbol a symbols_get answer carries (the bot's SYMBOL_LIST_FIELDS):
# a broker may offer thousands of symbols, and the package's whole record of each would
# make an answer of many megabytes. Only these are converted.
SYMBOL_LIST_FIELDS = ("name", "description", "path", "digits", "trade_mode", "visible", "point")


def symbols_json(symbols):
    if symbols is None:
        return None
    return [{name: to_json(getattr(s, name)) for name in SYMBOL_LIST_FIELDS if hasattr(s, name)} for s in symbols]


def dispatch(method, params):
    if not import_mt5():
        return {ERROR_MARKER: "%s (%s)" % (NOT_INSTALLED, _last_init_error)}
    mt5 = _mt5
    if method == "initialize":
        kwargs = {k: params[k] for k in INIT_KEYS if params.get(k) is not None}
        if "login" in kwargs:
            kwargs["login"] = int(kwargs["login"])
        path = kwargs.pop("path", None)
        ok = mt5.initialize(path, **kwargs) if path else mt5.initialize(**kwargs)
        return bool(ok)
    if method == "shutdown":
        return bool(mt5.shutdown())
    if method == "terminal_info":
        return to_json(mt5.terminal_info())
    if method == "account_info":
        return to_json(mt5.account_info())
    if method == "symbols_get":
        return symbols_json(mt5.symbols_get())
    if method == "symbol_info":
        return to_json(mt5.symbol_info(params["symbol"]))
    if method == "symbol_info_tick":
        return to_json(mt5.symbol_info_tick(params["symbol"]))
    if method == "symbol_select":
        enable = params.get("enable")
        return bool(mt5.symbol_select(params["symbol"], True if enable is None else bool(enable)))
    if method == "copy_rates_from_pos":
        return rates_json(mt5.copy_rates_from_pos(params["symbol"], _int(params, "timeframe", 1),
                                                  _int(params, "start", 0), _int(params, "count", 100)))
    if method == "copy_rates_range":
        return rates_json(mt5.copy_rates_range(params["symbol"], _int(params, "timeframe", 1),
                                               _int(params, "start", 0), _int(params, "stop", 0)))
    if method in ("positions_get", "orders_get"):
        call = getattr(mt5, method)
        symbol = _symbol_filter(params)
        return to_json(call(symbol=symbol) if symbol else call())
    if method == "order_send":
        request = dict(params.get("request") or {})
        return to_json(mt5.order_send(request))
    if method == "history_deals_get":
        return to_json(mt5.history_deals_get(_int(params, "date_from", 0), _int(params, "date_to", 0)))
    if method == "last_error":
        return to_json(mt5.last_error())
    return {ERROR_MARKER: "unknown method %s" % method}


def handle(message):
    """The answer to one request, or None for a request that gets none."""
    if not isinstance(message, dict):
        return None
    rid = message.get("id")
    method = message.get("method")
    method = "" if method is None else str(method)
    method = method.split(".", 1)[1] if "." in method else method
    if rid is None or not method:
        return None
    params = message.get("params")
    if not isinstance(params, dict):
        params = {}
    error = None
    result = None
    try:
        result = dispatch(method, params)
        if isinstance(result, dict) and ERROR_MARKER in result:
            error = str(result.pop(ERROR_MARKER) or "")
    except Exception as exc:
        error = str(exc) or ""
        if not error:
            error = type(exc).__name__
        log("%s failed: %s" % (method, "".join(traceback.format_exception_only(type(exc), exc)).strip()))
        result = None
    if error:
        return {"id": rid, "error": error}
    return {"id": rid, "result": result}


def main():
    # Answers get their own copy of standard output; the descriptor itself and
    # sys.stdout go to standard error, so a print inside the package cannot break a line.
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    stdin = sys.stdin.buffer
    import_mt5()
    for raw in stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            message = json.loads(line.decode("utf-8", "replace"))
        except ValueError:
            log("ignored a request that is not JSON")
            continue
        answer = handle(message)
        if answer is None:
            continue
        try:
            text = json.dumps(answer, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
        except ValueError:  # a NaN or infinity somewhere: rare, so checked only then
            text = json.dumps(finite(answer), ensure_ascii=True, allow_nan=False, separators=(",", ":"))
        except TypeError as exc:
            text = json.dumps({"id": answer["id"], "error": "answer not convertible: %s" % exc})
        out.write(text.encode("ascii") + b"\n")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
