#include "app/tunnel_access.h"

namespace qor::app {

std::wstring tunnelAccessText(TunnelAccess access) {
    switch (access) {
        case TunnelAccess::kAsking:
            return L"正在请求管理员授权…";
        case TunnelAccess::kNeedsRoot:
            return L"加速需要以 root 权限运行本程序";
        case TunnelAccess::kRefused:
            return L"未获得管理员授权";
        case TunnelAccess::kHelperNotRoot:
            return L"本程序旁的权限组件不属于 root，不能使用：请安装软件包，或用 README 中的运行命令启动";
        case TunnelAccess::kNoAgent:
            // pkexec's one status for a failed authentication, a missing
            // agent and a user who may not: only what is known is said.
            return L"未能获得管理员授权（认证未通过或没有认证代理）";
        case TunnelAccess::kTimedOut:
            return L"等待管理员授权超时";
        case TunnelAccess::kHelperEnded:
            return L"权限组件意外退出，再次连接将重新启动它";
        case TunnelAccess::kHelperUnreachable:
            return L"无法连接权限组件：它没有在运行";
        case TunnelAccess::kAnotherTunnel:
            return L"另一个账户的加速连接正在运行";
        case TunnelAccess::kGranted:
        case TunnelAccess::kWithdrawn:
            break;
    }
    return {};
}

}  // namespace qor::app
